/*
 * Each library error accessor returns a function-local static Error of kind kInvalid. It is built
 * on the first call and returned by reference afterwards, so every call yields the same object.
 */
#include "mpegts/errors.h"

namespace vexa::mpegts {

// The macro expands to one accessor function per name and text pair. It is undefined after use so
// it does not leak into other code.
#define VEXA_MPEGTS_ERROR(Name, Text)                \
  const Error& Name() {                              \
    static const Error e(Text, ErrorKind::kInvalid); \
    return e;                                        \
  }

VEXA_MPEGTS_ERROR(ErrSlicerSync, "ts slicer: sync error")
VEXA_MPEGTS_ERROR(ErrSlicerNotComplete, "ts slicer: not complete")
VEXA_MPEGTS_ERROR(ErrDescriptorInvalid, "descriptor: invalid format")
VEXA_MPEGTS_ERROR(ErrPsiPointerField, "psi: pointer field out of range")
VEXA_MPEGTS_ERROR(ErrPsiDiscontinuity, "psi: discontinuity received")
VEXA_MPEGTS_ERROR(ErrPsiAssembleFailed, "psi: assemble failed")
VEXA_MPEGTS_ERROR(ErrPsiInvalidFormat, "psi: invalid format")
VEXA_MPEGTS_ERROR(ErrPsiChecksum, "psi: checksum not match")
VEXA_MPEGTS_ERROR(ErrPatInvalid, "pat: invalid format")
VEXA_MPEGTS_ERROR(ErrPmtInvalid, "pmt: invalid format")
VEXA_MPEGTS_ERROR(ErrSdtInvalid, "sdt: invalid format")

#undef VEXA_MPEGTS_ERROR

}  // namespace vexa::mpegts
