# SPDX-License-Identifier: GPL-3.0-or-later
# The application executable: the composition root of the platform (apps/<platform>/wrenfold.cpp)
# wires its implementations into the platform services and runs the entry.
if(EXISTS ${CMAKE_SOURCE_DIR}/apps/${WRENFOLD_PLATFORM}/wrenfold.cpp)
  add_executable(wrenfold ${CMAKE_SOURCE_DIR}/apps/${WRENFOLD_PLATFORM}/wrenfold.cpp)
  target_link_libraries(wrenfold PRIVATE ${WF_PLATFORM_LIB})
  add_dependencies(wrenfold wrenfold_assets)
endif()

# The card-window process of the Linux app (platform/linux/card_app_side.h), found beside the executable.
if(TARGET wrenfold_webkit_linux)
  add_executable(wrenfold-cards ${CMAKE_SOURCE_DIR}/apps/linux/wrenfold_cards.cpp)
  target_link_libraries(wrenfold-cards PRIVATE wrenfold_webkit_linux)
  if(TARGET wrenfold)
    add_dependencies(wrenfold wrenfold-cards)
  endif()
endif()
