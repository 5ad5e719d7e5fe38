#pragma once
// The content parts of a user message: the message text with the file, window or GIF the
// person attached, in the OpenAI-compatible chat form (`openai_format`) or the Anthropic form.
// What cannot be read is left out or described in a text part; nothing here fails a turn.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::chat {

inline constexpr std::uint64_t kMaxMediaFileBytes = 33'554'432;
inline constexpr std::uint64_t kMaxOpenAiPdfBytes = 200'000;
inline constexpr std::uint64_t kMaxTextFileBytes = 200'000;
inline constexpr std::size_t kMaxOfficeTextChars = 200'000;
inline constexpr std::size_t kMaxPosterBase64Bytes = 3'000'000;

// `context` is a `ChatContext` tagged by "kind": "file", "window" or "gif".
OrderedJson build_attachments(bool openai_format, std::string_view text, const std::optional<Json>& context);

// {"role": "user", "content": parts}; in the OpenAI-compatible form a lone text part is sent
// as its plain text.
OrderedJson user_message(bool openai_format, OrderedJson parts);

struct GifRecord {
  std::string url;
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads the GIF variant of a `ChatContext`; sizes that are not unsigned 32-bit numbers read 0.
GifRecord gif_record_of(const Json& context);
// Reads a stored GIF record: an object (keys in any order, others ignored) or an array of the
// values in order (missing trailing ones take their defaults, more than four fail). The url is
// required; a title that is not a text, or a size that is not a plain integer within 32 bits,
// fails the whole read. A key given twice is caught where the text is parsed.
Result<GifRecord> read_gif_record(const Json& value);
// "url", "title", "width" or "height": the keys of which a record may give none twice.
bool is_gif_field(std::string_view key);
// {"url", "title", "width", "height"}.
OrderedJson write_gif_json(const GifRecord& gif);
// Control characters removed, the first 120 characters kept, then trimmed.
std::string clean_gif_title(std::string_view title);
// The record with its title cleaned, or "This GIF address is not from GIPHY.".
Result<GifRecord> normalize_gif_message(GifRecord gif);

}  // namespace qv::chat
