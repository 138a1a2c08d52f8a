// Finding and loading the mail filter's module for --milter. It is taken
// only from where no one but root and the user running the program may
// have put it: beside the program's own file (its build tree), else in
// the library folder the package installs it to, found from the program's
// own file as installed (bin/ -> lib/fixtarnel/), whatever the prefix.
#pragma once

#include <string>

#include "linux/mail/milter.h"

// The module's entry point; null with why in `whyNot`: the module's path
// and what is wrong with it.
MailFilterEntry LoadMailFilter(std::string& whyNot);
