#include "plana/plana.h"
#include "plancheck/check.h"

// Arguments are ignored: the check is of plan A and nothing else.
int main()
{
    plana::runplan();
    return check::status("plancheck");
}
