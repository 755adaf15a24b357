/*
 * Gathers figures about the calling process from the kernel's /proc files and two system calls,
 * turning each failed read into an empty optional so that one missing figure leaves the others
 * usable. The helpers share no state.
 */
#include "metrics/process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace rag::metrics {

namespace {

std::optional<double> resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long size_pages = 0, resident_pages = 0;
  // Both numbers are in pages; the total comes first and is read only to reach the resident one.
  // At 4096 bytes a page, 2560 resident pages give 10485760 bytes.
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
  return static_cast<double>(resident_pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::optional<double> open_fd_count() {
  std::error_code error;
  double count = 0;
  // The descriptor opened for this scan is listed too, so it is part of the count.
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
    ++count;
  if (error) return std::nullopt;
  return count;
}

std::optional<double> open_file_limit() {
  rlimit limit{};
  // An unlimited setting has no number to expose, so it counts as unknown.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

ProcessStats read_process_stats() { return {resident_bytes(), open_fd_count(), open_file_limit()}; }

//! The boot time (btime of /proc/stat) plus the process's start in clock ticks after boot
//! (field 22 of /proc/self/stat, counted after the parenthesised command name).
std::optional<double> read_process_start_time() {
  std::ifstream stat_file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so only the last one reliably ends
  // it.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  // Nineteen reads, leaving field 22 next.
  for (int number = 3; number < 22; ++number) fields >> field;  // fields 3 to 21
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return std::nullopt;

  std::ifstream system_stat("/proc/stat");
  std::string key;
  unsigned long long boot_time = 0;
  while (system_stat >> key) {
    // With a boot time of 1700000000 and 12345 ticks at 100 a second, the result is 1700000123.45.
    if (key == "btime" && system_stat >> boot_time)
      return static_cast<double>(boot_time) +
             static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    // Skips the rest of the line so that the next word read is again a line's key.
    system_stat.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace rag::metrics
