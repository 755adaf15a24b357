#include "support/input_in_flight.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iterator>

#if defined(__SANITIZE_ADDRESS__)
#define RAG_INPUT_REPORT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAG_INPUT_REPORT_SANITIZED 1
#endif
#endif

#ifdef RAG_INPUT_REPORT_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace rag::test {

namespace {

constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous_actions[std::size(kFatalSignals)];

// Read by the signal handler, so only lock-free atomics; data is null when there is nothing to report.
std::atomic<const char*> in_flight_data{nullptr};
std::atomic<std::size_t> in_flight_size{0};
std::atomic<std::size_t> in_flight_iteration{0};

// What follows runs inside a signal handler: write(2) only, no allocation, no stdio.
void write_all(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, size);
    if (written <= 0) return;
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

void write_text(std::string_view text) { write_all(text.data(), text.size()); }

void write_number(std::size_t value) {
  char digits[24];
  std::size_t start = sizeof digits;
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  write_all(digits + start, sizeof digits - start);
}

//! Prints the input once; a second death report (an abort after a sanitizer report) stays silent.
void report_in_flight() {
  const char* data = in_flight_data.exchange(nullptr);
  if (!data) return;
  const std::size_t size = in_flight_size.load();
  write_text("\nfuzz input of iteration ");
  write_number(in_flight_iteration.load());
  write_text(" (");
  write_number(size);
  write_text(" bytes), hexadecimal:\n");
  constexpr char kDigits[] = "0123456789abcdef";
  char line[128];
  for (std::size_t offset = 0; offset < size; offset += sizeof line / 2) {
    std::size_t length = 0;
    for (std::size_t i = offset; i < size && length < sizeof line; ++i) {
      const auto byte = static_cast<unsigned char>(data[i]);
      line[length++] = kDigits[byte >> 4];
      line[length++] = kDigits[byte & 0xf];
    }
    write_all(line, length);
  }
  write_text("\n");
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  report_in_flight();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == signal) sigaction(signal, &previous_actions[i], nullptr);
  // A signal sent by the process itself (abort) is sent again to the previous handler; a fault
  // recurs by itself when the faulting instruction runs again after this handler returns.
  if (info->si_code <= 0) raise(signal);
}

}  // namespace

InputInFlight::InputInFlight() {
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &action, &previous_actions[i]);
#ifdef RAG_INPUT_REPORT_SANITIZED
  __sanitizer_set_death_callback(report_in_flight);
#endif
}

InputInFlight::~InputInFlight() {
#ifdef RAG_INPUT_REPORT_SANITIZED
  __sanitizer_set_death_callback(nullptr);
#endif
  in_flight_data = nullptr;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &previous_actions[i], nullptr);
}

void InputInFlight::set(std::size_t iteration, std::string_view bytes) {
  in_flight_data = nullptr;
  in_flight_iteration = iteration;
  in_flight_size = bytes.size();
  in_flight_data = bytes.data();
}

}  // namespace rag::test
