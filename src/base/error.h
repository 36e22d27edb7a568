#pragma once
// The service uses the error values of the library layer as its own: vexa::Error,
// vexa::Result, vexa::Status and ErrorKind, one type everywhere.

#include "error/error.h"
