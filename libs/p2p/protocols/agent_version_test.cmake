# Checks agent_version.cmake against throw-away git repositories, one case per change of
# the tree. Run as: cmake -DSCRIPT=<agent_version.cmake> -DWORK=<scratch dir> -P agent_version_test.cmake
file(REMOVE_RECURSE "${WORK}")
set(repo "${WORK}/repo")
file(MAKE_DIRECTORY "${repo}")
set(failures 0)

function(git)
  execute_process(COMMAND git -C "${repo}" -c user.name=test -c user.email=test@example.invalid
                          -c commit.gpgsign=false ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${err}")
  endif()
endfunction()

# expect(CASE SRC WANT [extra -D arguments]): the header written for SRC names version WANT.
function(expect name src want)
  set(out "${WORK}/agent_version.hpp")
  file(REMOVE "${out}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${src} -DOUT=${out} -DPACKAGE_PATH=example/pkg ${ARGN}
                          -P "${SCRIPT}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  file(READ "${out}" header)
  string(REGEX MATCH "kBuildVersion = \"([^\"]*)\"" _ "${header}")
  set(got "${CMAKE_MATCH_1}")
  if(NOT rc EQUAL 0 OR NOT got STREQUAL want)
    message(SEND_ERROR "${name}: want \"${want}\", got \"${got}\" (exit ${rc}) ${err}")
  else()
    message(STATUS "${name}: ${got}")
  endif()
endfunction()

expect("not a checkout" "${WORK}/none" "(devel)")

git(init -q)
file(WRITE "${repo}/.gitignore" "build*/\n")
file(WRITE "${repo}/a.cpp" "int a;\n")
git(add .gitignore a.cpp)
git(commit -q -m one)
execute_process(COMMAND git -C "${repo}" rev-parse HEAD OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE)
string(SUBSTRING "${rev}" 0 9 short)

expect("clean tree" "${repo}" "${short}")
file(MAKE_DIRECTORY "${repo}/build-x")
file(WRITE "${repo}/build-x/out.o" "")
expect("ignored files only" "${repo}" "${short}")
file(WRITE "${repo}/b.cpp" "int b;\n")
expect("untracked file" "${repo}" "${short}-dirty")
file(REMOVE "${repo}/b.cpp")
file(WRITE "${repo}/a.cpp" "int a2;\n")
expect("modified tracked file" "${repo}" "${short}-dirty")
git(add a.cpp)
expect("staged change" "${repo}" "${short}-dirty")
expect("release version wins" "${repo}" "1.2.3" -DRELEASE_VERSION=1.2.3)
