# Plan B of the second sweep: copies from sources of other names, and links beside them.
makehome                        -1 -1 02755
makesubdir bin                  -1 -1 02755
copyinto   bin      bollard     -1 -1 0755 < lib/bollard.real
linkinto   bin      capstan     bollard
hardlinkinto bin    davit       bin bollard
makesubdir man                  -1 -1 02755
makesubdir man/man1             -1 -1 02755
copyinto   man/man1 bollard.1   -1 -1 0644 < pages/bollard
linkinto   man/man1 capstan.1   ../../bin/capstan
hardlinkinto man    davit.1     man/man1 bollard.1
