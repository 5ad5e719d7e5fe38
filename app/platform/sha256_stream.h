#pragma once
// A SHA-256 over bytes that arrive piece by piece, for downloads hashed as they stream.
//
// Thread safety: one object per thread.

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qv::platform {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything so far, as 64 lower-case hexadecimal digits; ends the stream.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace qv::platform
