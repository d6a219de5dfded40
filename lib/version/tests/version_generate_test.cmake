# The version record's generator over a small repository of its own (cmake -P):
#   GENERATOR       version_generate.cmake
#   GIT_EXECUTABLE  git
# A commit made after a first run reaches the record at the next run, the date is the commit's,
# the version is the latest tag, the dirty flag follows tracked changes only, and a run that
# changes nothing leaves the header untouched (nothing rebuilds).
cmake_minimum_required(VERSION 3.20)

set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
    set(tmp "/tmp")
endif()
string(RANDOM LENGTH 12 suffix)
set(work "${tmp}/zolt-version-${suffix}")
set(repo "${work}/repo")
set(header "${work}/out/version_record.h")
file(MAKE_DIRECTORY "${repo}")

set(failures "")
# A step that cannot go on: the folder goes first.
function(abort text)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${text}")
endfunction()

macro(fail text)
    string(APPEND failures "  ${text}\n")
endmacro()

function(git)
    execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN} WORKING_DIRECTORY ${repo}
        OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        abort("git ${ARGN}: ${err}")
    endif()
    set(git_out "${out}" PARENT_SCOPE)
endfunction()

# One commit of `content` in a.txt, dated `when` (author and committer).
function(commit content when)
    file(WRITE "${repo}/a.txt" "${content}\n")
    set(ENV{GIT_AUTHOR_DATE} "${when}")
    set(ENV{GIT_COMMITTER_DATE} "${when}")
    git(add a.txt)
    git(commit -q -m "${content}")
endfunction()

# Runs the generator; extra arguments are -D settings.
function(generate)
    execute_process(COMMAND ${CMAKE_COMMAND} "-DSOURCE_DIR=${repo}" "-DOUTPUT=${header}"
        "-DGIT_EXECUTABLE=${GIT_EXECUTABLE}" ${ARGN} -P ${GENERATOR}
        RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        abort("generator failed: ${err}")
    endif()
endfunction()

# Expects `name` in the header to be `value` (given as it appears in the header).
function(expect step name value)
    file(STRINGS "${header}" line REGEX "^#define ${name} ")
    if(NOT line STREQUAL "#define ${name} ${value}")
        fail("${step}: expected ${name} ${value}, got '${line}'")
        set(failures "${failures}" PARENT_SCOPE)
    endif()
endfunction()

function(header_time out)
    file(TIMESTAMP "${header}" t "%s" UTC)
    set(${out} "${t}" PARENT_SCOPE)
endfunction()

git(init -q -b main)
git(config user.email "dev@localhost")
git(config user.name "Dev")
git(config commit.gpgsign false)
git(remote add origin "https://builder:secret@git.localhost/zolt.git")

commit("first" "2021-03-04T23:30:00+00:00")
git(rev-parse --short=8 HEAD)
set(first_hash "${git_out}")
generate()
expect("first commit" VERSION_GIT_HASH "\"${first_hash}\"")
expect("first commit" VERSION_BUILD_DATE "\"2021-03-04\"")
expect("first commit" VERSION_TEXT "\"unknown\"")
expect("first commit" VERSION_GIT_BRANCH "\"main\"")
expect("first commit" VERSION_GIT_ORIGIN "\"https://git.localhost/zolt.git\"")
expect("first commit" VERSION_BUILD_IS_DIRTY "false")

# A run with nothing changed leaves the header as it was (its time set far back to tell).
execute_process(COMMAND touch -d @1000000000 "${header}")
generate()
header_time(unchanged)
if(NOT unchanged STREQUAL "1000000000")
    fail("unchanged record: header rewritten")
endif()

# A tag and a later commit after that first run: the next run has both.
git(tag v1.4)
commit("second" "2022-05-06T01:02:03+00:00")
git(rev-parse --short=8 HEAD)
set(second_hash "${git_out}")
generate()
expect("later commit" VERSION_GIT_HASH "\"${second_hash}\"")
expect("later commit" VERSION_BUILD_DATE "\"2022-05-06\"")
expect("later commit" VERSION_TEXT "\"v1.4\"")
header_time(changed)
if(changed STREQUAL "1000000000")
    fail("later commit: header not rewritten")
endif()
git(tag v1.5)
generate()
expect("new tag" VERSION_TEXT "\"v1.5\"")

# Files git does not track leave the build clean; a change to a tracked one marks it.
file(WRITE "${repo}/untracked.txt" "x\n")
generate()
expect("untracked file" VERSION_BUILD_IS_DIRTY "false")
file(APPEND "${repo}/a.txt" "more\n")
generate()
expect("tracked change" VERSION_BUILD_IS_DIRTY "true")
expect("tracked change" VERSION_GIT_HASH "\"${second_hash}\"")

# Build settings win over the checkout; quotes cannot break the header.
generate(-DHASH=abc1234 -DDATE=2020-01-02 -DTEXT=1.2\"3 -DDIRTY=OFF)
expect("settings" VERSION_GIT_HASH "\"abc1234\"")
expect("settings" VERSION_BUILD_DATE "\"2020-01-02\"")
expect("settings" VERSION_TEXT "\"1.23\"")
expect("settings" VERSION_BUILD_IS_DIRTY "false")

# No git: every value from it is "unknown", the date still a date.
generate(-DGIT_EXECUTABLE=)
expect("no git" VERSION_GIT_HASH "\"unknown\"")
expect("no git" VERSION_TEXT "\"unknown\"")
file(STRINGS "${header}" date_line REGEX "^#define VERSION_BUILD_DATE ")
if(NOT date_line MATCHES "\"[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\"$")
    fail("no git: date '${date_line}'")
endif()

file(REMOVE_RECURSE "${work}")
if(NOT failures STREQUAL "")
    message(FATAL_ERROR "version record generator:\n${failures}")
endif()
message(STATUS "version record generator: all checks passed")
