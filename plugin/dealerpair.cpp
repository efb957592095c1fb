// The plugin's two dealers, owned, started and taken down together.
#include "dealerpair.h"

#include "kivgoogledealer.h"
#include "kivtessarinedealer.h"

#include <utility>

KivDealerPair::KivDealerPair(const std::shared_ptr<const KivConsentGate> &gate)
    : googleDealer(new KivGoogleDealer(nullptr))
    , ownDealer(new KivTessarineDealer(nullptr))
{
    googleDealer->setConsentGate(gate);
    ownDealer->setConsentGate(gate);
}

KivDealerPair::~KivDealerPair()
{
    takeDown();
}

KivDealerPair::KivDealerPair(KivDealerPair &&other) noexcept
    : googleDealer(std::exchange(other.googleDealer, nullptr))
    , ownDealer(std::exchange(other.ownDealer, nullptr))
{ }

KivDealerPair &KivDealerPair::operator=(KivDealerPair &&other) noexcept
{
    if (this != &other) {
        takeDown();
        googleDealer = std::exchange(other.googleDealer, nullptr);
        ownDealer = std::exchange(other.ownDealer, nullptr);
    }
    return *this;
}

void KivDealerPair::start()
{
    for (Kivdealer *dealer : both()) {
        if (dealer)
            dealer->enableThread();
    }
}

std::array<Kivdealer *, 2> KivDealerPair::both() const
{
    return {googleDealer, ownDealer};
}

void KivDealerPair::takeDown()
{
    // The own dealer first. Each worker carries out what reached it before, within one shared
    // deadline; a dealer left to finish a transport call deletes itself.
    Kivdealer::takeDown({std::exchange(ownDealer, nullptr), std::exchange(googleDealer, nullptr)});
}
