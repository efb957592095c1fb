<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>KivConsentDialog</name>
    <message>
        <source>&amp;Show what is sent</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Don&apos;t allow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Allow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Usage statistics for %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>May %1 send usage statistics?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Lists the requests %1 has sent from this computer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 sends no usage statistics</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 sends usage statistics</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>KivConsentText</name>
    <message>
        <source>If you allow it, %1 sends usage statistics: which of its features you use and when, its version, the name and version of your operating system, and a random number that tells this installation apart from others. They go to the maker of %1 and to Google Analytics. Nothing is sent before you allow it, and your documents are never sent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You can change your choice at any time in the settings of %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Privacy policy of %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Opens %1 in the browser</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>KivConsentWidget</name>
    <message>
        <source>&amp;Allow sending usage statistics</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Don&apos;t allow sending usage statistics</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Usage statistics</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Show what is sent</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Lists the requests %1 has sent from this computer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 sends usage statistics</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 sends no usage statistics</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Usage statistics are not available.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 sends usage statistics.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 sends no usage statistics.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You have not decided yet: nothing is sent until you allow it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your choice holds until %1 quits: it could not be saved.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>KivSentDialog</name>
    <message>
        <source>&amp;Erase this record</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>What %1 has sent</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>These requests left this computer, the newest first. The record of them stays on this computer; erasing it does not take back what was sent.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sent</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>What</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Where to</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Requests sent, the newest first</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Content of the selected request</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select a request to see what it carried.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Removes the record on this computer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 keeps no record of what it sends.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Nothing has been sent yet.</source>
        <translation type="unfinished"></translation>
    </message>
    <message numerus="yes">
        <source>%n request(s) sent.</source>
        <translation type="unfinished">
            <numerusform></numerusform>
            <numerusform></numerusform>
        </translation>
    </message>
    <message>
        <source>The record could not be erased.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>To: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Google Analytics 4</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Google Analytics (Universal)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Usage report to the maker</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
