# Checks a packet capture of the main example: cmake -DFILE=capture.json -P check_capture.cmake
# It must parse as JSON (string(JSON) fails on anything else) and hold the process name, a track
# per client slot (the example's server has 4) and the updates sent to its in-process client, the
# slot's last, as complete events: about four seconds of them at 60 a second.
file(READ "${FILE}" text)
string(JSON count LENGTH "${text}" traceEvents)
string(JSON process GET "${text}" traceEvents 0 args name)
string(JSON last_track GET "${text}" traceEvents 4 args name)
string(REGEX MATCHALL "\"name\": \"thread_name\"" tracks "${text}")
string(REGEX MATCHALL "\"name\": \"(Update \\(|Baseline \\()[^\"]*\",\n *\"ph\": \"X\"" updates "${text}")
list(LENGTH tracks tracks)
list(LENGTH updates updates)
if(NOT process STREQUAL "Updates" OR NOT last_track STREQUAL "Server to Client 3" OR NOT tracks EQUAL 4 OR
   updates LESS 200)
  message(FATAL_ERROR "${FILE}: process \"${process}\", ${tracks} tracks (the last \"${last_track}\"), ${updates} updates")
endif()
message(STATUS "${FILE}: ${count} events, ${tracks} tracks, ${updates} updates")
