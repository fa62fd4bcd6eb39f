# Writes one self-contained page, so the shipped document loads nothing. In IN:
# - `<style data-inline="F"></style>` and `<script data-inline="F"></script>` are replaced by the
#   contents of F (next to IN). A script's `export` keywords are dropped, so a module of plain
#   declarations can also serve a page whose script is not a module.
# - `<script data-modules="F"></script>` is replaced by one script holding the ES module F and every
#   module it imports, each after the modules it imports (a cycle is entered once). The import lines
#   go and the export keywords are dropped; the whole runs in one function, so the modules' names
#   stay out of the global scope as they would in modules. Names are therefore shared by all the
#   modules of one page: an import never renames (`as`), and each name is declared once.
# Run as: cmake -DIN=page.html -DOUT=built.html -P inline.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(in_path "${IN}" ABSOLUTE)
get_filename_component(dir "${in_path}" DIRECTORY)

# The text of a script with its export keywords dropped, in the variable named by out.
function(drop_exports file content out)
    string(REGEX REPLACE "\nexport (async function|function|const|let|class) " "\n\\1 " content
                         "\n${content}")
    if(content MATCHES "\nexport ")
        message(FATAL_ERROR "${file}: only `export` before a declaration is understood")
    endif()
    string(SUBSTRING "${content}" 1 -1 content)
    set(${out} "${content}" PARENT_SCOPE)
endfunction()

# Appends the module at path, after the modules it imports, to the global property
# quillsong_bundle.
function(bundle_module path)
    get_property(seen GLOBAL PROPERTY quillsong_seen)
    if(path IN_LIST seen)
        return()
    endif()
    set_property(GLOBAL APPEND PROPERTY quillsong_seen "${path}")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "${IN}: module ${path} is missing")
    endif()
    file(READ "${path}" content)
    get_filename_component(module_dir "${path}" DIRECTORY)
    # Every import is one line: import { a, b } from './file.js';
    string(REGEX MATCHALL "\nimport [^\n]*" imports "\n${content}")
    foreach(line IN LISTS imports)
        # A line's closing semicolon splits it into an empty list element.
        if(line STREQUAL "")
            continue()
        endif()
        string(STRIP "${line}" line)
        if(line MATCHES " as ")
            message(FATAL_ERROR "${path}: an import does not rename: ${line}")
        endif()
        if(NOT line MATCHES "^import { [A-Za-z_$][A-Za-z0-9_$, ]* } from '(\\.\\.?/[^']+)'$")
            message(FATAL_ERROR "${path}: an import is one line, import { names } from './file.js'; "
                                "not ${line}")
        endif()
        get_filename_component(dependency "${CMAKE_MATCH_1}" ABSOLUTE BASE_DIR "${module_dir}")
        bundle_module("${dependency}")
    endforeach()
    string(REGEX REPLACE "\nimport [^\n]*" "" content "\n${content}")
    drop_exports("${path}" "${content}" content)
    file(RELATIVE_PATH name "${dir}" "${path}")
    set_property(GLOBAL APPEND_STRING PROPERTY quillsong_bundle "// ${name}\n${content}\n")
endfunction()

file(READ "${IN}" page)
string(REGEX MATCHALL "<(style|script) data-inline=\"[^\"]+\"></(style|script)>" markers "${page}")
foreach(marker IN LISTS markers)
    string(REGEX REPLACE "^<([a-z]+) data-inline=\"([^\"]+)\">.*$" "\\1;\\2" parts "${marker}")
    list(GET parts 0 tag)
    list(GET parts 1 file)
    if(NOT EXISTS "${dir}/${file}")
        message(FATAL_ERROR "${IN}: inlined file ${file} is missing")
    endif()
    file(READ "${dir}/${file}" content)
    if(tag STREQUAL "script")
        drop_exports("${dir}/${file}" "${content}" content)
    endif()
    string(REPLACE "${marker}" "<${tag}>\n${content}</${tag}>" page "${page}")
endforeach()

string(REGEX MATCHALL "<script data-modules=\"[^\"]+\"></script>" markers "${page}")
foreach(marker IN LISTS markers)
    string(REGEX REPLACE "^<script data-modules=\"([^\"]+)\">.*$" "\\1" entry "${marker}")
    set_property(GLOBAL PROPERTY quillsong_seen "")
    set_property(GLOBAL PROPERTY quillsong_bundle "")
    bundle_module("${dir}/${entry}")
    get_property(bundle GLOBAL PROPERTY quillsong_bundle)
    string(REPLACE "${marker}" "<script>\n'use strict';\n(() => {\n${bundle}})();\n</script>" page
                   "${page}")
endforeach()

if(page MATCHES "data-inline=" OR page MATCHES "data-modules=")
    message(FATAL_ERROR "${IN}: a data-inline or data-modules marker was not replaced")
endif()
file(WRITE "${OUT}.tmp" "${page}")
file(RENAME "${OUT}.tmp" "${OUT}")
