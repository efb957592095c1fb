<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>KivConsentDialog</name>
    <message>
        <source>&amp;Don&apos;t allow</source>
        <translation>&amp;Nicht erlauben</translation>
    </message>
    <message>
        <source>&amp;Allow</source>
        <translation>&amp;Erlauben</translation>
    </message>
    <message>
        <source>Usage statistics for %1</source>
        <translation>Nutzungsstatistik für %1</translation>
    </message>
    <message>
        <source>May %1 send usage statistics?</source>
        <translation>Darf %1 eine Nutzungsstatistik senden?</translation>
    </message>
</context>
<context>
    <name>KivConsentText</name>
    <message>
        <source>If you allow it, %1 sends usage statistics: which of its features you use and when, its version, the name and version of your operating system, and a random number that tells this installation apart from others. They go to the maker of %1 and to Google Analytics. Nothing is sent before you allow it, and your documents are never sent.</source>
        <translation>Wenn Sie es erlauben, sendet %1 eine Nutzungsstatistik: welche seiner Funktionen Sie wann verwenden, seine Version, Name und Version Ihres Betriebssystems und eine Zufallszahl, die diese Installation von anderen unterscheidet. Sie geht an den Hersteller von %1 und an Google Analytics. Bevor Sie es erlauben, wird nichts gesendet, und Ihre Dokumente werden nie gesendet.</translation>
    </message>
    <message>
        <source>You can change your choice at any time in the settings of %1.</source>
        <translation>Sie können Ihre Wahl jederzeit in den Einstellungen von %1 ändern.</translation>
    </message>
    <message>
        <source>Privacy policy of %1</source>
        <translation>Datenschutzerklärung von %1</translation>
    </message>
    <message>
        <source>Opens %1 in the browser</source>
        <translation>Öffnet %1 im Browser</translation>
    </message>
    <message>
        <source>%1 sends usage statistics.</source>
        <translation>%1 sendet eine Nutzungsstatistik.</translation>
    </message>
    <message>
        <source>%1 sends no usage statistics.</source>
        <translation>%1 sendet keine Nutzungsstatistik.</translation>
    </message>
    <message>
        <source>&amp;Show what is sent</source>
        <translation>&amp;Zeigen, was gesendet wird</translation>
    </message>
    <message>
        <source>Lists the requests %1 has sent from this computer</source>
        <translation>Listet die Anfragen auf, die %1 von diesem Computer gesendet hat</translation>
    </message>
</context>
<context>
    <name>KivConsentWidget</name>
    <message>
        <source>&amp;Allow sending usage statistics</source>
        <translation>Senden der Nutzungsstatistik &amp;erlauben</translation>
    </message>
    <message>
        <source>&amp;Don&apos;t allow sending usage statistics</source>
        <translation>Senden der Nutzungsstatistik &amp;nicht erlauben</translation>
    </message>
    <message>
        <source>Usage statistics</source>
        <translation>Nutzungsstatistik</translation>
    </message>
    <message>
        <source>Usage statistics are not available.</source>
        <translation>Die Nutzungsstatistik ist nicht verfügbar.</translation>
    </message>
    <message>
        <source>You have not decided yet: nothing is sent until you allow it.</source>
        <translation>Sie haben sich noch nicht entschieden: Bis Sie es erlauben, wird nichts gesendet.</translation>
    </message>
    <message>
        <source>Your choice holds until %1 quits: it could not be saved.</source>
        <translation>Ihre Wahl gilt, bis %1 beendet wird: Sie konnte nicht gespeichert werden.</translation>
    </message>
</context>
<context>
    <name>KivSentDialog</name>
    <message>
        <source>&amp;Erase this record</source>
        <translation>Diese Aufzeichnung &amp;löschen</translation>
    </message>
    <message>
        <source>What %1 has sent</source>
        <translation>Was %1 gesendet hat</translation>
    </message>
    <message>
        <source>These requests left this computer, the newest first. The record of them stays on this computer; erasing it does not take back what was sent.</source>
        <translation>Diese Anfragen haben diesen Computer verlassen, die neueste zuerst. Die Aufzeichnung bleibt auf diesem Computer; sie zu löschen, holt nicht zurück, was gesendet wurde.</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>Gesendet</translation>
    </message>
    <message>
        <source>What</source>
        <translation>Was</translation>
    </message>
    <message>
        <source>Where to</source>
        <translation>Wohin</translation>
    </message>
    <message>
        <source>Requests sent, the newest first</source>
        <translation>Gesendete Anfragen, die neueste zuerst</translation>
    </message>
    <message>
        <source>Content of the selected request</source>
        <translation>Inhalt der ausgewählten Anfrage</translation>
    </message>
    <message>
        <source>Select a request to see what it carried.</source>
        <translation>Wählen Sie eine Anfrage, um zu sehen, was sie enthielt.</translation>
    </message>
    <message>
        <source>Removes the record on this computer</source>
        <translation>Entfernt die Aufzeichnung auf diesem Computer</translation>
    </message>
    <message>
        <source>%1 keeps no record of what it sends.</source>
        <translation>%1 zeichnet nicht auf, was es sendet.</translation>
    </message>
    <message>
        <source>Nothing has been sent yet.</source>
        <translation>Bisher wurde nichts gesendet.</translation>
    </message>
    <message>
        <source>The record could not be erased.</source>
        <translation>Die Aufzeichnung konnte nicht gelöscht werden.</translation>
    </message>
    <message>
        <source>To: %1</source>
        <translation>An: %1</translation>
    </message>
    <message>
        <source>Google Analytics 4</source>
        <translation>Google Analytics 4</translation>
    </message>
    <message>
        <source>Google Analytics (Universal)</source>
        <translation>Google Analytics (Universal)</translation>
    </message>
    <message>
        <source>Usage report to the maker</source>
        <translation>Nutzungsbericht an den Hersteller</translation>
    </message>
    <message>
        <source>1 request sent.</source>
        <translation>1 Anfrage gesendet.</translation>
    </message>
    <message>
        <source>%1 requests sent.</source>
        <translation>%1 Anfragen gesendet.</translation>
    </message>
</context>
</TS>
