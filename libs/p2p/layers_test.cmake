# The layer check (layers.cmake) against small trees: it passes a tree whose includes go
# down or sideways, and fails, naming the file and the header, a tree with an include
# that goes up, an include from a folder in no layer, or a folder in no layer.
#   cmake -DSCRIPT=<layers.cmake> -DWORK=<scratch folder> -P layers_test.cmake
file(REMOVE_RECURSE ${WORK})

# tree(NAME FILE TEXT [FILE TEXT]...) writes a tree of files under WORK/NAME.
function(tree name)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} path)
    list(GET args ${j} text)
    file(WRITE ${WORK}/${name}/${path} "${text}\n")
  endforeach()
endfunction()

# expect(NAME OK|FAIL [TEXT...]): runs the check on WORK/NAME.
function(expect name want)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK}/${name} -P ${SCRIPT} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(want STREQUAL "OK" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the check failed on a good tree:\n${out}")
  endif()
  if(want STREQUAL "FAIL" AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: the check passed a bad tree")
  endif()
  foreach(text IN LISTS ARGN)
    string(FIND "${out}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name}: the check did not say \"${text}\":\n${out}")
    endif()
  endforeach()
endfunction()

tree(good
  conn/stream.hpp "#include \"p2p/crypto/keys.hpp\""
  transport/tcp.cpp "#include \"p2p/transport/tcp.hpp\"\n#include \"p2p/upgrade/upgrader.hpp\"\n#include <p2p/conn/stream.hpp>"
  host/host.cpp "#include \"p2p/protocols/ping.hpp\"\n#include \"core/context.hpp\""
  notes/README.md "not a source")
expect(good OK)

tree(up
  transport/tcp.cpp "#include \"p2p/conn/stream.hpp\"\n#include \"p2p/host/options.hpp\""
  upgrade/upgrader.hpp "  #  include <p2p/protocols/router.hpp>"
  quic/connection.cpp "#include \"p2p/conn/stream.hpp\"")
expect(up FAIL "transport/tcp.cpp: includes p2p/host/options.hpp, a layer above transport"
       "upgrade/upgrader.hpp: includes p2p/protocols/router.hpp, a layer above upgrade"
       "quic/connection.cpp: includes p2p/conn/stream.hpp, a layer above quic")

tree(unplaced
  host/host.cpp "#include \"p2p/extras/thing.hpp\""
  extras/thing.hpp "#pragma once")
expect(unplaced FAIL "host/host.cpp: includes p2p/extras/thing.hpp, from a folder in no layer"
       "extras/: a folder in no layer")
