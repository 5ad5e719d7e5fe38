#pragma once
// What a transcript turn gives the shared memory: plain context excerpts of any turn, and
// short marked statements and first-person facts of a user's turn. Local phrase rules
// only; every kept piece passes the refusal tests. Pure; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace qv::shared_memory {

struct MemoryItem {
  std::string category;  // "semantic", "episodic", "procedural", "working" (or "context")
  std::string text;
  std::string subject;
  std::string role;
  bool short_lived = false;
};

// The text without its private spans: from an opening "<private" tag through its closing
// tag, or from "[private]" through "[/private]"; an unclosed span runs to the end. A turn is
// cut into units only after this, so no unit holds text from inside a span.
std::string without_private_spans(std::string_view text);
// At most 8 excerpts of at most 900 characters (160 for the role "document").
std::vector<std::string> context_chunks(std::string_view text, std::string_view role);
// The statements of lines that open with a marker ("decision:", "we chose ", ...).
std::vector<MemoryItem> marker_statements(std::string_view text);
// The marker statements, and with `conversation_facts` the user's first-person facts.
std::vector<MemoryItem> extract_turn_memories(std::string_view text, bool conversation_facts);

}  // namespace qv::shared_memory
