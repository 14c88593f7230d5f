# The application executable: wires the Linux platform implementations and runs the entry.
if(EXISTS ${CMAKE_SOURCE_DIR}/apps/wrenfold.cpp)
  add_executable(wrenfold ${CMAKE_SOURCE_DIR}/apps/wrenfold.cpp)
  target_link_libraries(wrenfold PRIVATE wrenfold_lib)
  add_dependencies(wrenfold wrenfold_assets)
endif()
