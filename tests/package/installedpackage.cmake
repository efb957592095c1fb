# The installed package as a host outside this tree uses it. Run by ctest as cmake -P with
#   BUILD_DIR, CONFIG, WORK_DIR, HOST_SOURCE_DIR, GENERATOR, CXX_COMPILER, CXX_FLAGS, LINK_FLAGS
#   QT_MAJOR, QT_DIR, PACKAGE            this build's Qt major, its Qt package folder, and the
#                                        package a host of that major asks for
#   PLUGIN_DIR, TRANSPORT_DIR, INCLUDE_DIR, PACKAGE_DIR, BIN_DIR   installed folders
#   PLUGIN_FILE_NAME, TRANSPORT_FILE_NAME, KIVHOST_FILE_NAME,
#   KIVCOLLECT_FILE_NAME, WIDGETS_FILE_NAME (none: no widgets)     installed file names
#   LIB_DIR                              the installed libraries' folder
#   EXAMPLE_SOURCE_DIR                   the example application, built with the widgets
#   MODE                                 host: a host of this major builds and runs; refusal: a
#                                        host of OTHER_QT_MAJOR (its Qt in OTHER_QT_DIR), asking
#                                        for this package, is refused and told to ask for
#                                        OTHER_PACKAGE
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/packagesteps.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
install_build(installed ${BUILD_DIR} ${prefix} "${CONFIG}")

plugin_version(version ${BUILD_DIR})
set(host_options -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}
    -DPLUGIN_VERSION=${version})

if(MODE STREQUAL "refusal")
    configure_tiny_host(result output ${WORK_DIR}/build ${prefix} ${OTHER_QT_MAJOR} ${PACKAGE}
        ${host_options} -DQt${OTHER_QT_MAJOR}_DIR=${OTHER_QT_DIR})
    if(result EQUAL 0)
        message(FATAL_ERROR "A Qt ${OTHER_QT_MAJOR} host found the Qt ${QT_MAJOR} package:\n${output}")
    endif()
    expect_in_output("${output}"
        "this is the Kiv plugin built with Qt ${QT_MAJOR}, but this host uses Qt ${OTHER_QT_MAJOR}")
    expect_in_output("${output}" "Ask for find_package(${OTHER_PACKAGE})")
    file(REMOVE_RECURSE ${WORK_DIR})
    return()
endif()

# Everything lies in the folders and under the names of this Qt major, so that an install of
# the other major can sit beside it; the plugin and the transport where a host finds them.
foreach(path IN LISTS installed)
    if(NOT (path MATCHES "^(${PLUGIN_DIR}|${TRANSPORT_DIR}|${INCLUDE_DIR}|${PACKAGE_DIR})/"
            OR path STREQUAL "${BIN_DIR}/${KIVHOST_FILE_NAME}"
            OR path STREQUAL "${BIN_DIR}/${KIVCOLLECT_FILE_NAME}"
            OR (WIDGETS_FILE_NAME AND path STREQUAL "${LIB_DIR}/${WIDGETS_FILE_NAME}")))
        message(FATAL_ERROR "${path} is installed outside this Qt major's folders")
    endif()
endforeach()
foreach(path ${PLUGIN_DIR}/${PLUGIN_FILE_NAME} ${TRANSPORT_DIR}/${TRANSPORT_FILE_NAME}
             ${INCLUDE_DIR}/kivinterface.h ${INCLUDE_DIR}/kivcontrol.h
             ${PACKAGE_DIR}/${PACKAGE}Config.cmake ${BIN_DIR}/${KIVCOLLECT_FILE_NAME})
    if(NOT path IN_LIST installed)
        message(FATAL_ERROR "${path} is not installed; installed:\n${installed}")
    endif()
endforeach()
if(WIDGETS_FILE_NAME)
    foreach(path ${LIB_DIR}/${WIDGETS_FILE_NAME} ${INCLUDE_DIR}/kivconsentdialog.h
                 ${INCLUDE_DIR}/kivcorefunction.h ${PACKAGE_DIR}/${PACKAGE}WidgetsTargets.cmake)
        if(NOT path IN_LIST installed)
            message(FATAL_ERROR "${path} is not installed; installed:\n${installed}")
        endif()
    endforeach()
endif()

configure_tiny_host(result output ${WORK_DIR}/build ${prefix} ${QT_MAJOR} ${PACKAGE}
    ${host_options} -DQt${QT_MAJOR}_DIR=${QT_DIR})
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Configuring the tiny host failed (${result}):\n${output}")
endif()
build_and_run_tiny_host(${WORK_DIR}/build "${CONFIG}")
if(WIDGETS_FILE_NAME)
    build_and_start_example(${WORK_DIR}/example ${prefix} "${CONFIG}" ${host_options}
        -DQT_DIR=${QT_DIR})
endif()

# The installed kivhost loads the installed plugin, not the one of the build tree.
get_filename_component(real_prefix ${prefix} REALPATH)
set(home ${WORK_DIR}/kivhost-home)
isolated_environment(environment ${home})
run("The installed kivhost" ${environment} ${prefix}/${BIN_DIR}/${KIVHOST_FILE_NAME}
    report category=Installed)
string(FIND "${run_output}" "plugin: ${real_prefix}/${PLUGIN_DIR}/${PLUGIN_FILE_NAME} " position)
if(position EQUAL -1)
    message(FATAL_ERROR "The installed kivhost did not load the installed plugin:\n${run_output}")
endif()
string(FIND "${run_output}" "journalled: 3 records" position)
if(position EQUAL -1)
    message(FATAL_ERROR "The installed kivhost did not report its three records:\n${run_output}")
endif()

# The installed collector runs from the prefix.
run("The installed kivcollect" ${environment} ${prefix}/${BIN_DIR}/${KIVCOLLECT_FILE_NAME} --help)
string(FIND "${run_output}" "kivcollect serve [options]" position)
if(position EQUAL -1)
    message(FATAL_ERROR "The installed kivcollect did not answer --help:\n${run_output}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
