// Name lookups for fields that hold the identifier of another object: the
// object tree offers, per referenced kind, a resolver that asks the server for
// the identifiers of objects given by name.
#pragma once

#include <list>
#include <memory>
#include <string>

namespace cli {

class HttpRequest;
class SessionContext;

class ModelFilterProvider {
public:
    // Turns object names into identifiers through the listing of one kind.
    class FilterByName {
    public:
        // `listingPath` is the absolute URL path of the listing (base path
        // included, no query); the request object is not owned.
        FilterByName(HttpRequest& request, const std::string& listingPath);
        virtual ~FilterByName();
        FilterByName(const FilterByName&) = delete;
        FilterByName& operator=(const FilterByName&) = delete;

        // The identifier text of the one object named `name`. No such object:
        // ServerException (msgObjectNotFound); several: msgSeveralObjects; a reply that is no
        // array of objects with an "id": msgMalformedResponse.
        virtual std::string resolveName(SessionContext& session, const std::string& name);
        // The identifier texts of the objects named `names`, in reply order;
        // every name must match exactly one object (same failures).
        virtual std::list<std::string> resolveNames(SessionContext& session, const std::list<std::string>& names);

        // The query value of one name: percent-encoded, and quoted ("%22")
        // when it holds a comma, so that it stays one operand.
        static std::string encodeName(const std::string& name);

    protected:
        // A resolver that answers without a request (its subclass overrides
        // both resolvers).
        FilterByName();

    private:
        std::string fetch(const std::string& query);

        HttpRequest* request_;
        std::string listingPath_;
    };

    virtual ~ModelFilterProvider();

    // The resolver of the listing whose reply definition has the JSON path
    // `definitionPath`, or null; not owned.
    virtual FilterByName* findFilterByName(const std::string& definitionPath) = 0;
};

}  // namespace cli
