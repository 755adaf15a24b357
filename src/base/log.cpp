/*
 * Builds two loggers over one shared, mutex-guarded stderr sink, and turns texts into a form fit
 * for display. Both loggers are made together on the first call that reaches loggers(), whether
 * from configure() or from one of the accessors, so no order of calls is required. py_repr() and
 * mask_secret() touch no logger and only return strings.
 */
#include "base/log.hpp"

#include "base/utf8.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace rag::log {
namespace {

// Level names as the service writes them: INFO, WARNING, ERROR, DEBUG, CRITICAL.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      // Trace has no name of its own and is written as DEBUG; critical is reached through the
      // default case.
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      default:
        name = "CRITICAL";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a pattern formatter together with its custom flags, so the flag must be able to
  // copy itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::shared_ptr<spdlog::logger> make_logger(const std::string& name, spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag is registered before set_pattern(), which looks up custom flags while it compiles the
  // pattern; the other way round, %* would not reach LevelNameFlag.
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
  // The formatter is stored in the sink, so the second logger's replaces the first's; that changes
  // nothing as long as both are built alike.
  logger->set_formatter(std::move(formatter));
  logger->set_level(spdlog::level::info);
  // Flushing at the lowest level let through means that no written message waits in a buffer.
  logger->flush_on(spdlog::level::info);
  return logger;
}

struct Loggers {
  std::shared_ptr<spdlog::logger> service;
  std::shared_ptr<spdlog::logger> larkspur;
};

Loggers& loggers() {
  // The language runs this initialiser once, even when several threads arrive together.
  static Loggers instance = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    return Loggers{make_logger("rag-service", sink), make_logger("larkspur", sink)};
  }();
  return instance;
}

}  // namespace

void configure() { (void)loggers(); }

spdlog::logger& larkspur() { return *loggers().larkspur; }

spdlog::logger& service() { return *loggers().service; }

std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", while a text with
  // both kinds stays in single quotes.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t cp : utf8::decode(text)) {
    switch (cp) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // Reached only when the text holds both kinds of quote, since otherwise the chosen one does
    // not occur in it.
    if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp < 0x20 || cp == 0x7f) {
      char buf[8];
      // Control characters without a short escape get two hex digits: 0x1B becomes \x1b.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      utf8::append(out, cp);
    }
  }
  out += quote;
  return out;
}

std::string mask_secret(std::string_view secret) {
  constexpr std::size_t kShownFrom = 12;  // shorter secrets show nothing of themselves
  const std::size_t length = utf8::length(secret);
  if (length == 0) return {};
  if (length < kShownFrom) return "***";
  // With 12 letters, abcdefghijkl gives ***ijkl. The stars are three whatever the length, so they
  // do not reveal it.
  return "***" + utf8::slice(secret, length - 4, length);
}

}  // namespace rag::log
