#include "install/planb.h"
#include "plancheck/check.h"

// Arguments are ignored: the check is of plan B and nothing else.
int main()
{
    runplan();
    return check::status("homecheck");
}
