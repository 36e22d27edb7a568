#pragma once
// The fixed error values of the MPEG-TS library. They are built once, so reporting a fault on
// the packet path never allocates; compare with Text() or by identity of the returned value.

#include "error/error.h"

namespace vexa::mpegts {

const Error& ErrSlicerSync();         // "ts slicer: sync error"
const Error& ErrSlicerNotComplete();  // "ts slicer: not complete"
const Error& ErrDescriptorInvalid();  // "descriptor: invalid format"

const Error& ErrPsiPointerField();    // "psi: pointer field out of range"
const Error& ErrPsiDiscontinuity();   // "psi: discontinuity received"
const Error& ErrPsiAssembleFailed();  // "psi: assemble failed"
const Error& ErrPsiInvalidFormat();   // "psi: invalid format"
const Error& ErrPsiChecksum();        // "psi: checksum not match"

const Error& ErrPatInvalid();  // "pat: invalid format"
const Error& ErrPmtInvalid();  // "pmt: invalid format"
const Error& ErrSdtInvalid();  // "sdt: invalid format"

}  // namespace vexa::mpegts
