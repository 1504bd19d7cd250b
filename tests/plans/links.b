# Plan B with hard links: a program of three names in bin and a fourth in sbin,
# a page of two names and a ledger of zero bytes of two.
makehome                                -1 -1 0755
makesubdir   bin                        -1 -1 0755
makesubdir   sbin                       -1 -1 0755
makesubdir   man                        -1 -1 0755
makesubdir   man/man1                   -1 -1 0755

copyinto     bin      bzip2             -1 -1 0755 < bollard
hardlinkinto bin      bunzip2           bin bzip2
hardlinkinto bin      bzcat             bin bunzip2
hardlinkinto sbin     bzip2             bin bzip2
copyinto     man/man1 bzip2.1           -1 -1 0644 < bollard.1
hardlinkinto man/man1 bunzip2.1         man/man1 bzip2.1
makesubdir   var                        -1 -1 0755
zerofill     var      ledger    100     -1 -1 0600
hardlinkinto var      ledger.0          var ledger
