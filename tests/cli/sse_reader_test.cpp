/*
 * Feeds server-sent event text to an SseReader and compares the events it returns. The reader
 * keeps unfinished input between calls to feed, so a test uses one reader per stream.
 */
#include "cli/sse_reader.hpp"

#include <gtest/gtest.h>

namespace rag::cli {
namespace {

// An event without an id shows "-", so a missing id can be told from an empty one.
std::string describe(const std::vector<SseEvent>& events) {
  std::string out;
  for (const SseEvent& e : events) out += e.name + "[" + e.id.value_or("-") + "]=" + e.data + ";";
  return out;
}

// The events of one stream do not depend on where the network cut it into pieces.
TEST(SseReader, EventsWhateverThePieces) {
  // Mixes CRLF and LF endings, comment lines, two data lines joined by a line feed, and a field
  // with no space after its colon.
  const std::string stream =
      "event: message\r\nid: 3\r\ndata: {\"stage\": \"parse\"}\r\n\r\n"
      ": keep-alive\n\n"
      "data: one\ndata: two\n\n"
      "event: import_complete\ndata:{\"stage\": \"done\"}\n\n"
      ": close\n\n";
  const std::string expected =
      "message[3]={\"stage\": \"parse\"};message[-]=one\ntwo;import_complete[-]={\"stage\": \"done\"};";
  // Pieces of one byte cut inside every line ending and field name.
  for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    SseReader reader;
    std::vector<SseEvent> events;
    for (std::size_t at = 0; at < stream.size(); at += piece)
      for (SseEvent& e : reader.feed(stream.substr(at, piece))) events.push_back(std::move(e));
    EXPECT_EQ(describe(events), expected) << "pieces of " << piece;
  }
}

TEST(SseReader, AnEventWithoutDataOrItsBlankLineIsNotDispatched) {
  SseReader reader;
  EXPECT_TRUE(reader.feed("event: message\nid: 1\n\n").empty());
  EXPECT_TRUE(reader.feed("data: x\n").empty());
  // The id of the event dropped above does not carry over to this one.
  EXPECT_EQ(describe(reader.feed("\n")), "message[-]=x;");
}

}  // namespace
}  // namespace rag::cli
