# The Qt major the whole tree builds against, and what follows from it.
#
#   -DKIV_QT_MAJOR=5   Qt 5.15 (the default)
#   -DKIV_QT_MAJOR=6   Qt 6.4 or later
#
# Everything links Qt's versionless targets (Qt::Core, Qt::Network, ...), which both majors
# provide; only what a host sees names the major: the installed package (KIV_PACKAGE_NAME),
# the installed folders and kivhost's file name (KIV_QT_SUFFIX), and the Qt package the
# installed package depends on (KIV_QT, KIV_QT_MINIMUM).

set(KIV_QT_MAJOR 5 CACHE STRING "The Qt major version to build against: 5 or 6")
set_property(CACHE KIV_QT_MAJOR PROPERTY STRINGS 5 6)

# The package a host of each Qt major asks for with find_package().
set(KIV_PACKAGE_NAME_5 Kiv)
set(KIV_PACKAGE_NAME_6 KivQt6)

if(KIV_QT_MAJOR STREQUAL "5")
    set(KIV_QT_MINIMUM 5.15)
    set(KIV_QT_SUFFIX "")
elseif(KIV_QT_MAJOR STREQUAL "6")
    set(KIV_QT_MINIMUM 6.4)
    set(KIV_QT_SUFFIX "-qt6")
else()
    message(FATAL_ERROR "KIV_QT_MAJOR must be 5 or 6, not '${KIV_QT_MAJOR}'")
endif()
set(KIV_QT Qt${KIV_QT_MAJOR})
set(KIV_PACKAGE_NAME ${KIV_PACKAGE_NAME_${KIV_QT_MAJOR}})

find_package(${KIV_QT} ${KIV_QT_MINIMUM} REQUIRED COMPONENTS Core Network Gui)
message(STATUS "Kiv: Qt ${${KIV_QT}_VERSION}, package ${KIV_PACKAGE_NAME}")
