// Named places where the process can be made to die on purpose, as a power cut or a kill would
// end it there: the crash tests set RAG_CRASH_POINT to "name" (the first time the place is
// reached) or "name@N" (the N-th time). Unset, a crash point costs one test of a flag.
#pragma once

#include <string_view>

namespace rag {

//! Ends the process with SIGKILL when RAG_CRASH_POINT names this place and its count is reached.
void crash_point(std::string_view name);

}  // namespace rag
