// --help in the GNU layout that help2man turns into the manual page:
// "Usage:" lines, the description, "-b, --block-size=KB" option lines, and
// the footer's own sections.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace tavrel::cli {

class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter();
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_positionals(const CLI::App* app) const override;
    std::string make_option_name(const CLI::Option* option, bool positional) const override;
    std::string make_option_opts(const CLI::Option* option) const override;
};

}  // namespace tavrel::cli
