# Sets CPACK_DEBIAN_PACKAGE_DEPENDS to the dependencies of the shared libraries that the
# service loads on first use (core/shared_lib.hpp). They are not in its NEEDED list, so
# the dpkg-shlibdeps run that CPack makes over the packaged binary does not see them.
#
# They are read from the binary itself: every soname it names in a string and does not
# link. A stub program that links exactly those libraries, and refers to each of their
# symbols that the binary names (the ones it looks up), is handed to dpkg-shlibdeps, so
# that the versions it asks for are the ones the looked-up symbols need.
#
# In: ND_SERVICE_BINARY, ND_LIBRARY_ARCHITECTURE, ND_C_COMPILER, ND_NM, ND_OBJDUMP,
# ND_WORK_DIR. A named library that is not installed, or any tool failing, stops cpack.

function(nd_run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr RESULT_VARIABLE rc
                  WORKING_DIRECTORY "${ND_WORK_DIR}")
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "dlopen dependencies: ${cmd}: exit ${rc}: ${stderr}")
  endif()
  set(${out} "${stdout}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${ND_WORK_DIR}")
file(MAKE_DIRECTORY "${ND_WORK_DIR}/debian")
# dpkg-shlibdeps reads debian/control of the package being built; it may be empty.
file(WRITE "${ND_WORK_DIR}/debian/control" "")

nd_run(headers "${ND_OBJDUMP}" -p "${ND_SERVICE_BINARY}")
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
list(TRANSFORM needed REPLACE "NEEDED +" "")

file(STRINGS "${ND_SERVICE_BINARY}" strings REGEX "^lib[A-Za-z0-9_+.-]+\\.so\\.[0-9]+$")
foreach(soname IN LISTS needed)
  set(nd_seen_${soname} TRUE)
endforeach()
set(named)
foreach(soname IN LISTS strings)
  if(NOT nd_seen_${soname})
    set(nd_seen_${soname} TRUE)
    list(APPEND named "${soname}")
  endif()
endforeach()

set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
if(named)
  file(STRINGS "${ND_SERVICE_BINARY}" strings REGEX "^[A-Za-z_][A-Za-z0-9_]+$")
  set(paths)
  foreach(soname IN LISTS named)
    set(path)
    foreach(dir /usr/lib/${ND_LIBRARY_ARCHITECTURE} /lib/${ND_LIBRARY_ARCHITECTURE} /usr/lib /lib)
      if(EXISTS "${dir}/${soname}")
        set(path "${dir}/${soname}")
        break()
      endif()
    endforeach()
    if(NOT path)
      message(FATAL_ERROR "dlopen dependencies: the service loads ${soname}, which is not installed here")
    endif()
    list(APPEND paths "${path}")
    nd_run(exported "${ND_NM}" -D --defined-only "${path}")
    string(REGEX MATCHALL "[^\n]+" lines "${exported}")
    foreach(line IN LISTS lines)
      if(line MATCHES " [A-Za-z] ([A-Za-z0-9_]+)")
        set(nd_exported_${CMAKE_MATCH_1} TRUE)
      endif()
    endforeach()
  endforeach()
  set(decls "")
  set(refs "")
  foreach(sym IN LISTS strings)
    if(nd_exported_${sym} AND NOT nd_referred_${sym})
      set(nd_referred_${sym} TRUE)
      string(APPEND decls "extern void ${sym}(void);\n")
      string(APPEND refs "  ${sym},\n")
    endif()
  endforeach()
  file(WRITE "${ND_WORK_DIR}/stub.c"
       "${decls}void (*const nd_refs[])(void) = {\n${refs}  0,\n};\n"
       "int main(void) { return nd_refs[0] == 0; }\n")
  nd_run(ignored "${ND_C_COMPILER}" -w -o stub stub.c -Wl,--no-as-needed ${paths})
  # -xlibc6: the C library's dependency comes from the service binary itself.
  nd_run(deps dpkg-shlibdeps -O -xlibc6 stub)
  if(NOT deps MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dlopen dependencies: dpkg-shlibdeps gave no Depends for ${named}: ${deps}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  list(JOIN named ", " named_text)
  message(STATUS "dlopen dependencies of ${named_text}: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()
