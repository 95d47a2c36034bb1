#pragma once
// Shared libraries loaded on first use (dlopen) instead of at process start, for the
// dependencies whose loading costs a process more than it should pay before it needs them
// (libcurl, GnuTLS). Each user keeps a table of the functions it calls, filled once.
//
// Contracts: OpenSharedLibrary opens `soname` with every symbol bound at once and local to
// it, or gives the loader's error text; a library once opened stays loaded until the
// process ends. BindSymbol fills `fn` with `name` from `lib` (and the libraries it pulls
// in), or returns false with `error` set to "no NAME in SONAME".
#include <string>

#include "core/error.hpp"

namespace core {

Result<void*> OpenSharedLibrary(const char* soname);

void* FindSymbol(void* lib, const char* soname, const char* name, std::string& error);

template <class F>
bool BindSymbol(void* lib, const char* soname, const char* name, F& fn, std::string& error) {
  void* sym = FindSymbol(lib, soname, name, error);
  if (sym) fn = reinterpret_cast<F>(sym);
  return sym != nullptr;
}

}  // namespace core
