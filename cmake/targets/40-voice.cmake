# SPDX-License-Identifier: GPL-3.0-or-later
# The audio tests' stand-in speaker: the ALSA configuration that the tests write pipes the default
# playback device into it, and it stores each playback as a WAV file at a limited byte rate.
add_executable(wf_test_speaker ${CMAKE_SOURCE_DIR}/tests/tools/test_speaker.cpp)
if(TARGET audio_test)
  add_dependencies(audio_test wf_test_speaker)
  target_compile_definitions(audio_test PRIVATE WF_TEST_SPEAKER="$<TARGET_FILE:wf_test_speaker>")
endif()
