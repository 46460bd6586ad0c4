// ENTRY SINK: a receiver of entries given in key order, as one group's
// members are laid out in a leaf stream: a group's opener, then its members,
// then its closer. Whoever builds a file in key order (the output of
// Recover) offers one; whoever produces a whole subtree of entries in key
// order (the field indexes) writes into one without knowing where they go.
//
// Keys are the raw key bytes (1 to 63), not key-path components; a plain
// entry's empty value means an entry without value. The producer gives the
// members of every group in ascending key order (format.h's key order) and
// closes every group it opens; the sink may rely on it.
#pragma once

#include <string_view>

struct EntrySink {
  void (*opener)(void* context, std::string_view key) = nullptr;  // a group begins
  void (*plain)(void* context, std::string_view key, std::string_view value) = nullptr;
  void (*closer)(void* context) = nullptr;  // the group opened last ends
  void* context = nullptr;
};

inline void SinkOpener(const EntrySink& sink, std::string_view key) { sink.opener(sink.context, key); }
inline void SinkPlain(const EntrySink& sink, std::string_view key, std::string_view value) {
  sink.plain(sink.context, key, value);
}
inline void SinkCloser(const EntrySink& sink) { sink.closer(sink.context); }
