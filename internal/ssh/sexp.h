// The owners of every libgcrypt handle the library uses (s-expressions,
// numbers, points, contexts, cipher and MAC handles), so that every path
// releases them, and the few
// conversions between them and byte strings that key code needs.
#pragma once

#include <gcrypt.h>

#include <memory>
#include <string>
#include <type_traits>

#include "internal/base/bytes.h"
#include "internal/ssh/secret.h"

namespace orv::ssh {

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiFree>;

struct CtxFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
using GcryCtx = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, CtxFree>;

struct PointFree {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
using EcPoint = std::unique_ptr<std::remove_pointer_t<gcry_mpi_point_t>, PointFree>;

struct CipherClose {
  void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using CipherHandle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherClose>;

struct MacClose {
  void operator()(gcry_mac_hd_t h) const { gcry_mac_close(h); }
};
using MacHandle = std::unique_ptr<std::remove_pointer_t<gcry_mac_hd_t>, MacClose>;

// "what: <libgcrypt's text>".
std::string gcryText(const char* what, gcry_error_t err);

// An unsigned big-endian number as an MPI (null when libgcrypt refuses it).
Mpi mpiFromBytes(ByteView magnitude);
// An MPI's unsigned big-endian bytes without leading zeros (opaque MPIs as
// they are). The result is wiped when dropped.
SecretBytes mpiToBytes(gcry_mpi_t m);
// The value after token in an s-expression ("(r #...#)" -> bytes of r),
// empty when the token is missing.
SecretBytes sexpValue(gcry_sexp_t s, const char* token);

// Left-pads (or refuses, by returning empty) to exactly n bytes.
Bytes padLeft(ByteView v, size_t n);

}  // namespace orv::ssh
