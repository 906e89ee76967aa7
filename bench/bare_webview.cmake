# The floor: one GTK window with one WebKitGTK webview and nothing of the shell.
add_executable(bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp)
target_link_libraries(bare_webview PRIVATE PkgConfig::WEBKIT PkgConfig::GTK3)
