// tallywick-cli: support commands for staff who need to know why a link was refused.

#include "net/public_url_policy.h"
#include "net/url_check_command.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return tallywick::net::run_support_command(args, std::cout, std::cerr,
        [] { return std::make_unique<tallywick::net::PublicUrlPolicy>(); });
}
