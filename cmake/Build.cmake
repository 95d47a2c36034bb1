# Build settings that only change how fast the trees build, not what they build
# (README: Build time). Included from the top CMakeLists.txt before the subdirectories.

# lld links the many test executables in a fraction of GNU ld's time.
option(ND_LLD "Link with lld when the compiler can use it" ON)
if(ND_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ND_HAVE_LLD)
  if(ND_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The sanitizer trees need file and line in their reports, not variables and types: line
# tables only, which cuts compile and link time and object size. ND_FULL_DEBUG_INFO=ON
# for a sanitizer tree to be stepped through in a debugger.
option(ND_FULL_DEBUG_INFO "Full debug information in sanitizer builds" OFF)
if((ND_SANITIZE OR ND_TSAN OR ND_FUZZ) AND NOT ND_FULL_DEBUG_INFO)
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-gline-tables-only\\2" CMAKE_${lang}_FLAGS_${config}
                           "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# Unity builds: each library's sources are compiled in batches of up to eight, one
# translation unit per batch, so the Asio, Beast, OpenSSL and standard headers they share
# and the templates they instantiate alike are compiled once per batch instead of once per
# file. A file that cannot share a unit (its file-local names clash with another's) is
# marked with SKIP_UNITY_BUILD_INCLUSION. Test and tool executables are left out: their
# few files each define helpers of the same names. ND_UNITY=OFF compiles every file alone,
# which rebuilds less after a one-file change.
option(ND_UNITY "Compile each library's sources in batches (unity build)" ON)
# Files compiled alone because a file-local name of theirs is defined by another file of
# the same library too (relative to the top of the checkout; a name ending in / stands for
# every file below that folder).
set(ND_UNITY_ALONE
  libs/p2p/conn/                   # the peer host's layers: kTuple in seven files,
  libs/p2p/upgrade/                # kWireChunk in two
  libs/p2p/transport/
  libs/p2p/protocols/
  libs/p2p/host/
  libs/dnsaddr/resolvconf.cpp      # Lower, as in message.cpp
  libs/p2p/crypto/ec_point.cpp     # PkeyCtxFree, as in keys.cpp
  libs/p2p/quic/webtransport_cert.cpp  # Tls, as in connection.cpp
)

# nd_all_targets(OUT DIR): the targets defined in DIR and the folders below it.
function(nd_all_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    nd_all_targets(below ${sub})
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# nd_build_settings(): applied once every folder has been added (top CMakeLists.txt).
function(nd_build_settings)
  nd_all_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(ND_UNITY AND type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      get_target_property(sources ${t} SOURCES)
      get_target_property(dir ${t} SOURCE_DIR)
      foreach(src IN LISTS sources)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
        set(alone OFF)
        foreach(entry IN LISTS ND_UNITY_ALONE)
          string(FIND "${rel}" "${entry}" at)
          if(rel STREQUAL entry OR (entry MATCHES "/$" AND at EQUAL 0))
            set(alone ON)
          endif()
        endforeach()
        if(alone)
          set_source_files_properties(${path} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
