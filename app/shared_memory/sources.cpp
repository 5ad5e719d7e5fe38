#include "app/shared_memory/sources.h"

#include <algorithm>

#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {
namespace {

std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

bool PathComponentsLess::operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
  const auto x = components(a);
  const auto y = components(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                      [](const auto& l, const auto& r) { return l.native() < r.native(); });
}

Error enumeration_error() { return fail(std::string(kEnumerationError)); }

bool optional_text_differs(const std::optional<std::string>& stored, std::string_view fresh) {
  return !stored || *stored != fresh;
}

Result<Transaction> begin_store_transaction(Db& db) {
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return store_error();
  return std::move(*tx);
}

}  // namespace qv::shared_memory
