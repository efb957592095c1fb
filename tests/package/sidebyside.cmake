# A Qt 5 and a Qt 6 build installed into one prefix: no file of one install is a file of the
# other, and a host of each major builds against its own package and runs; a Qt 6 host asking
# for the Qt 5 package is refused. Run as
#   cmake -DQT5_BUILD=<dir> -DQT6_BUILD=<dir> -DWORK_DIR=<dir> [-DGENERATOR=Ninja]
#         -P tests/package/sidebyside.cmake
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/packagesteps.cmake)
set(HOST_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/tinyhost)
if(NOT GENERATOR)
    set(GENERATOR Ninja)
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
install_build(qt5_files ${QT5_BUILD} ${prefix} "")
install_build(qt6_files ${QT6_BUILD} ${prefix} "")
foreach(path IN LISTS qt5_files)
    if(path IN_LIST qt6_files)
        message(FATAL_ERROR "${path} is installed by both builds")
    endif()
endforeach()

foreach(major 5 6)
    if(major EQUAL 5)
        set(package Kiv)
    else()
        set(package KivQt6)
    endif()
    plugin_version(version ${QT${major}_BUILD})
    configure_tiny_host(result output ${WORK_DIR}/host${major} ${prefix} ${major} ${package}
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUGIN_VERSION=${version})
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Configuring the Qt ${major} tiny host failed:\n${output}")
    endif()
    build_and_run_tiny_host(${WORK_DIR}/host${major} "")
endforeach()

configure_tiny_host(result output ${WORK_DIR}/host6-asking-kiv ${prefix} 6 Kiv)
if(result EQUAL 0)
    message(FATAL_ERROR "A Qt 6 host found the Qt 5 package:\n${output}")
endif()
expect_in_output("${output}" "Ask for find_package(KivQt6)")

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "Qt 5 and Qt 6 installs side by side: as expected")
