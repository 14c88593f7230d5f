# SPDX-License-Identifier: GPL-3.0-or-later
# The tests' fake backend as a program of its own, for tests that start the application as a process.
add_executable(wrenfold-fake-backend ${CMAKE_SOURCE_DIR}/tests/support/fake_backend_main.cpp)
target_link_libraries(wrenfold-fake-backend PRIVATE wrenfold_test_support)
# The fake backend test starts the program.
if(TARGET fake_backend_test)
  add_dependencies(fake_backend_test wrenfold-fake-backend)
endif()
