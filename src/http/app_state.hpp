// The application state: shared components published by name at start-up ("rag_sqlite",
// "rag_vector_store", ...) and read by the HTTP handlers.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace rag::http {

class AppState {
 public:
  //! Publishes a component under a name (a null pointer is a present entry holding null).
  template <class T>
  void set(const std::string& name, std::shared_ptr<T> component) {
    entries_[name] = std::move(component);
  }
  //! True when an entry of that name exists (even one holding null).
  bool contains(const std::string& name) const { return entries_.count(name) != 0; }
  //! The component of that name; throws std::runtime_error when it is absent or null.
  template <class T>
  std::shared_ptr<T> require(const std::string& name) const {
    auto component = get<T>(name);
    if (!component) throw std::runtime_error(name + " is not available");
    return component;
  }
  //! The component of that name, or null when absent, null or of another type.
  template <class T>
  std::shared_ptr<T> get(const std::string& name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) return nullptr;
    if (const auto* p = std::any_cast<std::shared_ptr<T>>(&it->second)) return *p;
    return nullptr;
  }

 private:
  std::map<std::string, std::any> entries_;
};

}  // namespace rag::http
