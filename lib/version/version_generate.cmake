# Writes the version record's header from the checkout; run on every build (cmake -P).
#   SOURCE_DIR     the checkout to read
#   OUTPUT         the header to write; left untouched when its text would not change, so an
#                  unchanged record rebuilds nothing
#   GIT_EXECUTABLE git (empty or missing: every value from git is "unknown")
#   HASH, BRANCH, ORIGIN, DATE, TEXT, DIRTY   build settings; an empty one is read from git
# The date is the commit's, not the build's: the same commit gives the same record.
cmake_minimum_required(VERSION 3.20)

foreach(required SOURCE_DIR OUTPUT)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "version_generate.cmake: ${required} not given")
    endif()
endforeach()

# One line of a git command in the checkout; "unknown" when it fails or says nothing.
function(version_from_git out)
    set(value "unknown")
    if(GIT_EXECUTABLE)
        execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN} WORKING_DIRECTORY ${SOURCE_DIR}
            OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
        if(rc EQUAL 0 AND NOT text STREQUAL "")
            set(value "${text}")
        endif()
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(version_hash "${HASH}")
if(version_hash STREQUAL "")
    version_from_git(version_hash rev-parse --short=8 HEAD)
endif()
set(version_branch "${BRANCH}")
if(version_branch STREQUAL "")
    version_from_git(version_branch rev-parse --abbrev-ref HEAD)
endif()
set(version_origin "${ORIGIN}")
if(version_origin STREQUAL "")
    version_from_git(version_origin remote get-url origin)
endif()
set(version_date "${DATE}")
if(version_date STREQUAL "")
    version_from_git(version_date log -1 --format=%cs HEAD)
    if(NOT version_date MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
        # no checkout: the reproducible-build date when one is set, else today
        string(TIMESTAMP version_date "%Y-%m-%d" UTC)
    endif()
endif()
# The latest tag reachable from the commit, "unknown" without one.
set(version_text "${TEXT}")
if(version_text STREQUAL "")
    version_from_git(version_text describe --tags --abbrev=0 HEAD)
endif()
# Uncommitted changes to tracked files (files git does not track do not count).
set(version_dirty "${DIRTY}")
if(version_dirty STREQUAL "")
    set(version_dirty OFF)
    if(GIT_EXECUTABLE)
        execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
            WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE changes ERROR_QUIET RESULT_VARIABLE rc)
        if(rc EQUAL 0 AND NOT changes STREQUAL "")
            set(version_dirty ON)
        endif()
    endif()
endif()
if(version_dirty)
    set(version_dirty true)
else()
    set(version_dirty false)
endif()

# Never carry credentials of the address into the firmware.
string(REGEX REPLACE "^([a-zA-Z][a-zA-Z0-9+.-]*://)[^/@]*@" "\\1" version_origin "${version_origin}")
foreach(value version_hash version_branch version_origin version_date version_text)
    string(REGEX REPLACE "[\"\\\\\n\r]" "" ${value} "${${value}}")
endforeach()

set(text "/* Generated on every build by version_generate.cmake: do not edit. */
#pragma once
#define VERSION_GIT_HASH \"${version_hash}\"
#define VERSION_GIT_BRANCH \"${version_branch}\"
#define VERSION_GIT_ORIGIN \"${version_origin}\"
#define VERSION_BUILD_DATE \"${version_date}\"
#define VERSION_TEXT \"${version_text}\"
#define VERSION_BUILD_IS_DIRTY ${version_dirty}
")
set(old "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
    # Beside the target, then renamed over it: a build stopped midway leaves no cut header.
    file(WRITE "${OUTPUT}.new" "${text}")
    file(RENAME "${OUTPUT}.new" "${OUTPUT}")
endif()
