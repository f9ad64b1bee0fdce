// Switches the calling thread to a named locale for the lifetime of the object.
#pragma once

#include <locale.h>

namespace cli {
namespace test {

class ThreadLocale {
public:
    explicit ThreadLocale(const char* name) : locale_(newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0))) {
        if (locale_ != static_cast<locale_t>(0)) previous_ = uselocale(locale_);
    }
    ~ThreadLocale() {
        if (locale_ != static_cast<locale_t>(0)) {
            uselocale(previous_);
            freelocale(locale_);
        }
    }
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;
    bool ok() const { return locale_ != static_cast<locale_t>(0); }

private:
    locale_t locale_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

}  // namespace test
}  // namespace cli
