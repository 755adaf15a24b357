// Waiting in a test for something another process does: a condition polled until it holds.
#pragma once

#include <chrono>
#include <functional>

namespace rag::test {

//! Polls the condition every 50 ms until it holds (true) or the time is up (false).
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace rag::test
