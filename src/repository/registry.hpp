#pragma once
// The registry database: sets, remotes and discovery locators registered on this
// computer, each kept in its JSON form with a few columns for lookup.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/records.hpp"

namespace kelmor::repository {

extern const base::Error ErrAmbiguousSetName;  // "registry: ambiguous set name; select a set UUID"
extern const base::Error ErrRemoteChanged;     // "registry: remote location changed"

using SetCallback = std::function<base::Status(const model::Set&)>;

class Registryor {
 public:
  virtual ~Registryor() = default;
  // Inserts a new set; an identifier or name already present fails with the
  // database's constraint error.
  virtual base::Status Create(const base::Context&, const model::Set&) = 0;
  // Updates an existing set (a missing one is left absent). When another set holds the
  // name, the name column takes the set's identifier instead.
  virtual base::Status Save(const base::Context&, const model::Set&) = 0;
  // A set by name or identifier; ErrNoRows when none, ErrAmbiguousSetName when a
  // name is held by several sets.
  virtual base::Result<model::Set> Set(const base::Context&, const std::string& nameOrID) = 0;
  // Every set in ascending name-column order, one row per query.
  virtual base::Status Each(const base::Context&, const SetCallback&) = 0;
  virtual base::Result<model::Remote> Remote(const base::Context&, const std::string& nameOrID) = 0;
  // Binds a configured remote to its registry row (ErrRemoteChanged when the name is
  // registered at another location).
  virtual base::Result<model::Remote> BindRemote(const base::Context&, const model::Remote&) = 0;
  virtual base::Result<std::map<std::string, model::Locator>> Locators(
      const base::Context&, const std::string& setID) = 0;
  // Stores a locator unless the identifier is taken (the first record wins).
  virtual base::Status PutLocator(const base::Context&, const std::string& id,
                                  const model::Locator&) = 0;
  virtual base::Result<bool> LocatorReplicated(const base::Context&, const std::string& id,
                                               const std::string& replica) = 0;
  virtual base::Status MarkLocatorReplicated(const base::Context&, const std::string& id,
                                             const std::string& replica) = 0;
  virtual base::Status ForgetLocatorReplicas(const base::Context&, const std::string& replica) = 0;
  // Removes a set with its locators and their replica marks, all or nothing.
  virtual base::Status Remove(const base::Context&, const std::string& setID) = 0;
  virtual base::Status Close() = 0;
};

// Opens (creating if needed) the registry at path.
base::Result<std::unique_ptr<Registryor>> NewRegistryRepository(const base::Context&,
                                                                const std::string& path);

}  // namespace kelmor::repository
