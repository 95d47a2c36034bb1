# The layers of libs/p2p, bottom first. A file in a folder may include "p2p/<folder>/..."
# headers of its own layer and of the layers below it, never of a layer above; a folder
# in no layer is an error, so a new folder is placed here (and in README.md) first.
#
#   cmake -DROOT=<libs/p2p> -P layers.cmake
#
# Fails with one line per wrong-way include: "<folder>/<file>: includes p2p/<x>/<header>,
# a layer above <folder>".
set(p2p_layers
  "proto crypto mss noise yamux tls quic h3"  # sans-I/O cores: messages, keys, protocol state machines
  "conn"                                      # connection and stream interfaces, negotiation, limits
  "upgrade"                                   # upgrader, security protocols, multiplexer adapters
  "transport"                                 # transports, the DNS wrapper, the relay client
  "protocols"                                 # stream handlers: identify, ping, AutoNAT, relay stop; the peer store
  "host")                                     # dialer, connections, options, the host

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<libs/p2p> -P layers.cmake")
endif()

set(level 0)
foreach(layer IN LISTS p2p_layers)
  string(REPLACE " " ";" folders "${layer}")
  foreach(f IN LISTS folders)
    set(level_${f} ${level})
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()

set(bad "")
file(GLOB folders RELATIVE ${ROOT} ${ROOT}/*)
list(SORT folders)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${ROOT}/${folder})
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.h
       ${ROOT}/${folder}/*.cc)
  if(NOT DEFINED level_${folder})
    if(sources)
      list(APPEND bad "${folder}/: a folder in no layer (add it to layers.cmake)")
    endif()
    continue()
  endif()
  list(SORT sources)
  foreach(src IN LISTS sources)
    file(STRINGS ${ROOT}/${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]p2p/")
    foreach(line IN LISTS lines)
      if(line MATCHES "include[ \t]*[\"<](p2p/([A-Za-z0-9_]+)/[^\">]*)")
        set(header ${CMAKE_MATCH_1})
        set(to ${CMAKE_MATCH_2})
        if(NOT DEFINED level_${to})
          list(APPEND bad "${src}: includes ${header}, from a folder in no layer")
        elseif(level_${to} GREATER level_${folder})
          list(APPEND bad "${src}: includes ${header}, a layer above ${folder}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(bad)
  # One unwrapped line each (a FATAL_ERROR text would be wrapped), then the failure.
  foreach(b IN LISTS bad)
    message(NOTICE "${b}")
  endforeach()
  list(LENGTH bad n)
  message(FATAL_ERROR "p2p: ${n} include(s) against the layers of libs/p2p/layers.cmake")
endif()
