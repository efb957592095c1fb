# Run by ctest as cmake -P with BUILD_DIR, CONFIG, WORK_DIR, HOST_SOURCE_DIR, GENERATOR,
# CXX_COMPILER, CXX_FLAGS, LINK_FLAGS, QT5_DIR, PLUGIN_DIR, BIN_DIR and PLUGIN_FILE_NAME.
cmake_minimum_required(VERSION 3.16)

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${output}")
    endif()
    set(run_output "${output}" PARENT_SCOPE)
endfunction()

# The settings store, the data location and the journal of one run, in the work folder; no
# URL, so that the transport journals every operation.
function(isolated_environment out home)
    set(${out} ${CMAKE_COMMAND} -E env
        XDG_CONFIG_HOME=${home}/config XDG_DATA_HOME=${home}/data
        XDG_CACHE_HOME=${home}/cache XDG_RUNTIME_DIR=${home}/runtime
        AMBERVANE_JOURNAL=${home}/journal.jsonl QT_QPA_PLATFORM=offscreen
        --unset=AMBERVANE_GA3_URL --unset=AMBERVANE_GA4_URL --unset=AMBERVANE_REPORT_URL
        PARENT_SCOPE)
    file(MAKE_DIRECTORY ${home}/runtime)
    file(CHMOD ${home}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

set(config_args)
if(CONFIG)
    set(config_args --config ${CONFIG})
endif()
run("Installing the build" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

run("Configuring the tiny host" ${CMAKE_COMMAND} -S ${HOST_SOURCE_DIR} -B ${WORK_DIR}/build
    -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}
    -DCMAKE_PREFIX_PATH=${prefix} -DQt5_DIR=${QT5_DIR})
run("Building the tiny host" ${CMAKE_COMMAND} --build ${WORK_DIR}/build ${config_args})

file(GLOB_RECURSE tiny_host ${WORK_DIR}/build/tinyhost ${WORK_DIR}/build/tinyhost.exe)
list(FILTER tiny_host INCLUDE REGEX "/tinyhost(\\.exe)?$")
if(NOT tiny_host)
    message(FATAL_ERROR "The tiny host was not built")
endif()
list(GET tiny_host 0 tiny_host)

set(home ${WORK_DIR}/home)
isolated_environment(environment ${home})
run("The tiny host" ${environment} ${tiny_host})

# Exactly the three records of its one report: the GA3 event, the GA4 hit and the JSON
# document that tells a first start.
file(STRINGS ${home}/journal.jsonl lines)
list(LENGTH lines count)
if(NOT count EQUAL 3)
    message(FATAL_ERROR "Expected 3 journal lines, got ${count}:\n${lines}")
endif()
set(expected
    [["operation":"sendGa3Event"]] [["productName":"PackageHost"]] [["category":"Package"]]
    [["operation":"sendGa4Hit"]] [[&tid=G-7&ep.ts_productname=PackageHost&ep.ts_productversion=3.1]]
    [["operation":"sendReportJson"]] [[\"entry\":\"install\"]] [[\"product\":\"PackageHost\"]])
file(READ ${home}/journal.jsonl journal)
foreach(text IN LISTS expected)
    string(FIND "${journal}" "${text}" position)
    if(position EQUAL -1)
        message(FATAL_ERROR "The journal lacks ${text}:\n${journal}")
    endif()
endforeach()

# The installed kivhost loads the installed plugin, not the one of the build tree.
get_filename_component(real_prefix ${prefix} REALPATH)
set(home ${WORK_DIR}/kivhost-home)
isolated_environment(environment ${home})
run("The installed kivhost" ${environment} ${prefix}/${BIN_DIR}/kivhost report category=Installed)
string(FIND "${run_output}" "plugin: ${real_prefix}/${PLUGIN_DIR}/${PLUGIN_FILE_NAME} " position)
if(position EQUAL -1)
    message(FATAL_ERROR "The installed kivhost did not load the installed plugin:\n${run_output}")
endif()
string(FIND "${run_output}" "journalled: 3 of 3 records" position)
if(position EQUAL -1)
    message(FATAL_ERROR "The installed kivhost did not report its three records:\n${run_output}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
