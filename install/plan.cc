/*
 * Turns each row of the plan's step table into one call, in table order, so installing, listing
 * and checking differ only in the operations linked in.
 */
#include "install/planb.h"

// Every step works in homedir; the steps come from the plan file, in its order.
void runplan()
{
    for (std::size_t i = 0; i < planb::stepcount; ++i) {
        const planb::step &s = planb::steps[i];
        switch (s.operation) {
        case planb::op::makehome:
            makehome(homedir, s.uid, s.gid, s.mode);
            break;
        case planb::op::makesubdir:
            makesubdir(homedir, s.subdir, s.uid, s.gid, s.mode);
            break;
        case planb::op::copyinto:
            // Null means the input has the target's own name; the shorter call lets homeview list
            // the file without " < " and a source.
            if (s.source == nullptr)
                copyinto(homedir, s.subdir, s.file, s.uid, s.gid, s.mode);
            else
                copyinto(homedir, s.subdir, s.file, s.source, s.uid, s.gid, s.mode);
            break;
        case planb::op::zerofill:
            zerofill(homedir, s.subdir, s.file, s.len, s.uid, s.gid, s.mode);
            break;
        case planb::op::linkinto:
            linkinto(homedir, s.subdir, s.file, s.target);
            break;
        case planb::op::hardlinkinto:
            // The first name's step must come earlier in the table: install refuses the link
            // unless it has already recorded that file.
            hardlinkinto(homedir, s.subdir, s.file, s.subdir2, s.file2, s.uid, s.gid, s.mode);
            break;
        case planb::op::owndir:
            owndir(homedir, s.subdir, s.names, s.namecount);
            break;
        }
    }
}
