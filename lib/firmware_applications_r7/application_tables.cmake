# velmora_application_tables(<target> LIST <table list>): a static library holding the tables
# generated at build time from the list, linked with the library of every row.
include_guard(GLOBAL)

function(velmora_application_tables target)
    set(generator ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/generate_tables.py)
    cmake_parse_arguments(T "" "LIST" "" ${ARGN})
    get_filename_component(list_path ${T_LIST} ABSOLUTE)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
    add_custom_command(
        OUTPUT ${output}
        COMMAND /usr/bin/python3 ${generator} ${list_path} ${output}
        DEPENDS ${list_path} ${generator}
        COMMENT "Generating application tables ${target}"
        VERBATIM)
    # The tables go in as an object file, not an archive: the loader in a row library reads them
    # back, so they must not depend on where the linker meets them.
    add_library(${target}_objects OBJECT ${output})
    target_link_libraries(${target}_objects PUBLIC firmware_applications_r7 PRIVATE zolt_warnings)
    add_library(${target} INTERFACE)
    target_sources(${target} INTERFACE $<TARGET_OBJECTS:${target}_objects>)
    target_link_libraries(${target} INTERFACE firmware_applications_r7)

    # The last field of every row names the library that provides its function.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_path})
    file(STRINGS ${list_path} rows
        REGEX "^[ \t]*(service|settings_app|system_app|debug_app|app|on_start|command)[ \t]")
    foreach(row ${rows})
        string(REGEX REPLACE "#.*$" "" row "${row}")
        string(STRIP "${row}" row)
        string(REGEX MATCH "[^ \t]+$" library "${row}")
        target_link_libraries(${target} INTERFACE ${library})
    endforeach()
endfunction()

# velmora_command_table(<target> LIST <table list> LIBRARIES <lib>...): only the command table,
# with the list's rows of those libraries (a test registers the rows as the firmware does).
function(velmora_command_table target)
    set(generator ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/generate_tables.py)
    cmake_parse_arguments(T "" "LIST" "LIBRARIES" ${ARGN})
    get_filename_component(list_path ${T_LIST} ABSOLUTE)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
    list(JOIN T_LIBRARIES "," libraries)
    add_custom_command(
        OUTPUT ${output}
        COMMAND /usr/bin/python3 ${generator} --commands-of ${libraries} ${list_path} ${output}
        DEPENDS ${list_path} ${generator}
        COMMENT "Generating command table ${target}"
        VERBATIM)
    add_library(${target} STATIC ${output})
    target_link_libraries(${target} PUBLIC firmware_applications_r7 ${T_LIBRARIES}
        PRIVATE zolt_warnings)
endfunction()
