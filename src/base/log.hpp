// Process-wide logging: "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" at level INFO,
// loggers "rag-service" (the entry) and "larkspur" (every component).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace rag::log {

//! Configures the format and level once; later calls do nothing.
void configure();

//! The component logger "larkspur".
spdlog::logger& larkspur();

//! The entry logger "rag-service".
spdlog::logger& service();

//! Python's repr() of a text: quoted, with the quote chosen and escapes applied as repr does.
std::string py_repr(std::string_view text);

//! Masks a secret for display: "***" alone below 12 characters, else "***" and its last 4;
//! empty stays empty.
std::string mask_secret(std::string_view secret);

}  // namespace rag::log
