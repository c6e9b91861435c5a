# crlf.cmake: copies a text file with CR LF line ends, for the Windows zip,
# where Notepad before Windows 10 shows a file of LF ends as one line. Run as
# a script: cmake -DINPUT=FILE -DOUTPUT=FILE -P crlf.cmake
cmake_minimum_required(VERSION 3.20)

file(READ "${INPUT}" text)
# A CR LF already there stays one line end.
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
