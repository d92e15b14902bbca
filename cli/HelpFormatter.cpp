#include "HelpFormatter.h"

namespace tavrel::cli {

HelpFormatter::HelpFormatter() {
    column_width(24);
}

// Usage first, as GNU programs (and help2man) have it.
std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode mode) const {
    return make_usage(app, name) + make_description(app) + make_groups(app, mode) + "\n" +
           make_footer(app);
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string) const {
    const std::string name = app->get_name();
    return "Usage: " + name + " [OPTION]... SOURCE...\n" + "  or:  " + name +
           " --resume JOB [OPTION]...\n" + "  or:  " + name + " --list | --delete JOB\n";
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    return app->get_description() + "\n";
}

// SOURCE is described in the usage and the description.
std::string HelpFormatter::make_positionals(const CLI::App*) const {
    return {};
}

// "-b, --block-size" and "    --delete": short names line up in one column.
std::string HelpFormatter::make_option_name(const CLI::Option* option, bool positional) const {
    if (positional) return option->get_name(true, false);
    std::string name;
    for (const std::string& shortName : option->get_snames()) name += "-" + shortName + ", ";
    if (name.empty()) name = "    ";
    for (const std::string& longName : option->get_lnames()) name += "--" + longName;
    return name;
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
    const std::string& text = option->get_option_text();
    return text.empty() ? std::string() : "=" + text;
}

}  // namespace tavrel::cli
