/*
 * Wraps dlopen and dlsym so that a null result becomes an error text.
 */
#include "core/shared_lib.hpp"

#include <dlfcn.h>

namespace core {

Result<void*> OpenSharedLibrary(const char* soname) {
  if (void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return h;
  // dlerror clears its message when read, so one call's result is kept.
  const char* why = dlerror();
  return Fail(why ? why : soname);
}

void* FindSymbol(void* lib, const char* soname, const char* name, std::string& error) {
  void* sym = dlsym(lib, name);
  if (!sym) error = std::string("no ") + name + " in " + soname;
  return sym;
}

}  // namespace core
