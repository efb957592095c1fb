/*
 * Pairs a set for lookup with a queue for age; a repeated key keeps its old place.
 */
#include "recentkeys.h"

RecentKeys::RecentKeys(int capacity)
    : capacity(capacity)
{ }

void RecentKeys::insert(const QByteArray &key)
{
    if (capacity <= 0 || keys.contains(key))
        return;
    keys.insert(key);
    order.push_back(key);
    while (int(order.size()) > capacity) {
        keys.remove(order.front());
        order.pop_front();
    }
}
