# cmake -DBUNDLE=<bundle folder> -DOUTPUT=<source file> -P WriteShippedFiles.cmake
# Records the SHA-256 of every file of the host's bundle in a source file of the program,
# so the installer copies only these files, exactly as built.
file(GLOB_RECURSE files RELATIVE ${BUNDLE} ${BUNDLE}/*)
list(SORT files)
set(entries "")
foreach(f ${files})
  file(SHA256 ${BUNDLE}/${f} hash)
  string(APPEND entries "        {QStringLiteral(\"${f}\"), QStringLiteral(\"${hash}\")},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated at build time from the host's bundle.\n#include \"meetings/MeetingMicrophoneDriver.h\"\n\nnamespace talvenor {\nvoid installShippedDriverFiles()\n{\n    MeetingMicrophoneDriver::setShippedFiles({\n${entries}    });\n}\n} // namespace talvenor\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
