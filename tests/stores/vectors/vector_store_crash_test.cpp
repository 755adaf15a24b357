#include "stores/vectors/vector_store.hpp"

#include "base/py_json.hpp"
#include "vector_store_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace rag {
namespace {

namespace fs = std::filesystem;
using Contents = std::map<std::string, std::string>;  // chunk id -> stored text

constexpr std::size_t kDim = 16;
constexpr int kPapers = 12;
constexpr int kChunksPerPaper = 8;

//! The vector written for a chunk id with a given text, so any stored pair can be checked.
std::vector<float> vector_for(const std::string& id, const std::string& content) {
  return test::seeded_vector(static_cast<std::uint32_t>(std::hash<std::string>{}(id + "|" + content)), kDim);
}

//! A directory on a memory file system when there is one: the test is about killed processes,
//! not lost power, and it keeps the many commits cheap.
class ScratchDir {
 public:
  ScratchDir() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "vector-crash-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() { fs::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

//! Writes one line to the journal pipe; lines are short, so each write is atomic.
void journal(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
}

//! The child: random upserts (new and replacing) and deletes until it is killed. Before each
//! operation it journals what it is about to do, after it "K".
[[noreturn]] void run_workload(const fs::path& dir, unsigned seed, int journal_fd) {
  log::larkspur().set_level(spdlog::level::off);
  try {
    VectorStore store(dir);
    std::mt19937 rng(seed);
    std::uint64_t version = static_cast<std::uint64_t>(seed) << 32;
    while (true) {
      const std::string paper = test::numbered("P", static_cast<std::int64_t>(rng() % kPapers));
      if (rng() % 10 < 3) {
        journal(journal_fd, "D " + paper);
        store.delete_by_paper(paper);
      } else {
        std::set<int> indexes;
        const int size = 1 + static_cast<int>(rng() % 6);
        while (static_cast<int>(indexes.size()) < size) indexes.insert(static_cast<int>(rng() % kChunksPerPaper));
        std::vector<UpsertChunk> batch;
        std::string line = "U";
        for (int index : indexes) {
          const std::string id = paper + test::numbered(":chunk_", index);
          const std::string content = test::numbered("v", static_cast<std::int64_t>(++version));
          UpsertChunk chunk = test::make_chunk(id, paper, vector_for(id, content), index);
          chunk.content = content;
          batch.push_back(std::move(chunk));
          line += " " + id + "=" + content;
        }
        journal(journal_fd, line);
        store.upsert(batch);
      }
      journal(journal_fd, "K");
    }
  } catch (...) {
    ::_exit(3);
  }
}

//! Applies one journaled operation to a model of the store's contents.
void apply_operation(Contents& contents, const std::string& operation) {
  std::istringstream in(operation);
  std::string kind;
  in >> kind;
  if (kind == "D") {
    std::string paper;
    in >> paper;
    std::erase_if(contents, [&](const auto& entry) { return entry.first.starts_with(paper + ":"); });
    return;
  }
  std::string pair;
  while (in >> pair) {
    const auto split = pair.find('=');
    contents[pair.substr(0, split)] = pair.substr(split + 1);
  }
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

//! Checks the row-store invariants and the matrix file against each other; returns the contents.
Contents check_store(const fs::path& dir) {
  Contents contents;
  if (!fs::exists(dir / "vectors.db")) return contents;
  EXPECT_FALSE(fs::exists(dir / "vectors.bin.compact"));
  const auto meta = test::read_meta_table(dir);
  const auto number = [&](const char* key) { return meta.count(key) ? std::stoll(meta.at(key)) : 0; };
  const std::int64_t capacity = number("capacity");
  const std::int64_t next_row = number("next_row");
  EXPECT_LE(next_row, capacity);
  if (capacity > 0) {
    EXPECT_EQ(fs::file_size(dir / "vectors.bin"), static_cast<std::uintmax_t>(capacity) * kDim * 4);
  }

  std::set<std::int64_t> live;
  SqliteConnection db = SqliteConnection::open_read_only(dir / "vectors.db");
  SqliteStatement rows = db.prepare("SELECT id, row_idx, document FROM chunks");
  while (rows.step()) {
    const std::string id = rows.column_text(0);
    const std::int64_t row = rows.column_int64(1);
    contents[id] = rows.column_text(2);
    EXPECT_TRUE(live.insert(row).second) << "row held twice: " << row;
    EXPECT_LT(row, next_row) << id;
    EXPECT_EQ(test::read_bin_row(dir, row, kDim), vector_for(id, contents[id])) << id << " at row " << row;
  }
  std::set<std::int64_t> free_rows;
  if (meta.count("free_rows")) {
    const boost::json::value listed = pyjson::loads(meta.at("free_rows"));
    for (const auto& value : listed.as_array()) {
      const std::int64_t row = value.as_int64();
      EXPECT_TRUE(free_rows.insert(row).second) << "free row twice: " << row;
      EXPECT_LT(row, next_row);
      EXPECT_FALSE(live.count(row)) << "free row is live: " << row;
    }
  }
  return contents;
}

TEST(VectorStoreCrash, CommittedChunksSurviveKillsAtRandomPoints) {
  ScratchDir dir;
  std::mt19937 rng(20261215);
  Contents model;
  int interrupted_operations = 0;
  for (int round = 0; round < 50; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      run_workload(dir.path(), 1000u + static_cast<unsigned>(round), pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // The first journal bytes say the workload has started; the kill lands somewhere after.
    char first = 0;
    const bool started = ::read(pipe_fds[0], &first, 1) == 1;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(started && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "workload failed, status " << status;
    const std::string journaled = first + drain(pipe_fds[0]);
    ::close(pipe_fds[0]);

    // Every acknowledged operation must be there; the one in flight entirely or not at all.
    std::istringstream lines(journaled);
    std::string line, in_flight;
    while (std::getline(lines, line)) {
      if (line == "K") {
        apply_operation(model, in_flight);
        in_flight.clear();
      } else {
        in_flight = line;
      }
    }
    Contents with_in_flight = model;
    if (!in_flight.empty()) {
      apply_operation(with_in_flight, in_flight);
      ++interrupted_operations;
    }

    VectorStore store(dir.path());
    store.initialize();
    const Contents actual = check_store(dir.path());
    ASSERT_TRUE(actual == model || actual == with_in_flight) << "round " << round << ", in flight: " << in_flight;
    model = actual;
    EXPECT_EQ(store.count(), static_cast<std::int64_t>(actual.size()));
    for (const auto& [id, content] : actual) {
      const QueryResult nearest = store.query(vector_for(id, content), 1);
      ASSERT_EQ(nearest.ids.size(), 1u);
      EXPECT_EQ(nearest.ids[0], id);
      EXPECT_EQ(nearest.distances[0], 0.0f);
    }
  }
  EXPECT_GT(interrupted_operations, 20);
}

}  // namespace
}  // namespace rag
