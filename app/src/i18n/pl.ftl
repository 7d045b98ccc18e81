# Zorvik: polski katalog komunikatów.
# Liczby przychodzą jako tekst; formy mnogie wybiera kategoria liczby (one, few, many).

## toolbar
toolbar-terminal = Terminal
toolbar-attributes = Atrybuty
toolbar-search = Szukaj
toolbar-pack = Spakuj
toolbar-bookmark-add = Dodaj zakładkę
toolbar-bookmarks = Zakładki
toolbar-connect = Połącz
toolbar-network = Sieć
toolbar-sync = Synchronizuj
toolbar-settings = Ustawienia
toolbar-about = O programie
toolbar-update-available = Dostępna aktualizacja

## fnbar
fnbar-help = Pomoc
fnbar-rename = Zmień nazwę
fnbar-view = Podgląd
fnbar-edit = Edytuj
fnbar-copy = Kopiuj
fnbar-move = Przenieś
fnbar-mkdir = Nowy katalog
fnbar-delete = Usuń
fnbar-quit = Zakończ

## copy
copy-suffix = kopia
copy-move-title-copy = Kopiuj
copy-move-title-move = Przenieś
copy-move-from = z { $path }
copy-move-n-items = { $count ->
    [one] { $count } element
    [few] { $count } elementy
   *[many] { $count } elementów
    [other] { $count } elementu
}
copy-move-to = do
copy-move-to-dir = do katalogu

## about
about-thanks = Dziękujemy za korzystanie z programu Zorvik!
about-licenses-heading = Licencje bibliotek zewnętrznych
about-close = Zamknij
about-copyright = © 2026 Twórcy programu Zorvik
about-disclaimer = Program Zorvik jest dostarczany w stanie „takim, jaki jest”, bez jakiejkolwiek gwarancji. Twórcy programu Zorvik nie ponoszą odpowiedzialności za szkody ani utratę danych wynikające z jego używania.

## button
button-cancel = Anuluj
button-ok = OK
button-close = Zamknij
button-apply = Zastosuj

## delete
delete-title-permanent = Usuń trwale
delete-title-trash = Przenieś do kosza
delete-n-items = { $count ->
    [one] { $count } element
    [few] { $count } elementy
   *[many] { $count } elementów
    [other] { $count } elementu
}
delete-confirm-permanent = Usuń
delete-confirm-trash = Do kosza
delete-note-permanent = Tej operacji nie można cofnąć.
delete-note-trash = Elementy zostaną przeniesione do kosza systemowego.

## mkdir
mkdir-title = Utwórz katalog
mkdir-in = w { $dir }
mkdir-name-placeholder = nazwa
mkdir-confirm = Utwórz

## filter
filter-title = Ustaw filtr wyświetlania
filter-hint = Maska (rozdzielana średnikami; pusta usuwa filtr)
filter-apply = Zastosuj

## quit
quit-title = Trwa operacja
quit-note = Zakończyć teraz? Plik, który jest właśnie przetwarzany, zostanie usunięty z miejsca docelowego.
quit-wait = Zaczekaj
quit-confirm = Przerwij i zakończ

## rename
rename-title = Zmień nazwę
rename-placeholder = nowa nazwa
rename-confirm = Zmień nazwę
rename-conflict-title = Element docelowy istnieje
rename-conflict-exists = „{ $name }” już istnieje w tym katalogu.
rename-conflict-overwrite = Zmiana nazwy na { $name } nadpisze istniejący element.
rename-conflict-confirm = Nadpisz

## mask
mask-select-title = Zaznacz pliki
mask-unselect-title = Odznacz pliki
mask-select-confirm = Zaznacz
mask-unselect-confirm = Odznacz
mask-hint = Maska (rozdzielana średnikami, np. *.rs;*.toml — obejmuje pliki i katalogi; pusta oznacza * = wszystko)

## editor
editor-title = Nie skonfigurowano edytora
editor-file = Plik: { $name }
editor-type = Typ: { $mime }
editor-instructions = Podaj polecenie do edycji plików typu „{ $mime }” (ścieżka pliku zostanie dopisana automatycznie):
editor-placeholder = np.  code  lub  subl  lub  gedit
editor-confirm = Zapisz i otwórz

## password
password-title = Wymagane hasło
password-placeholder = hasło
password-show = Pokaż hasło
password-unlock = Odblokuj

## bookmarks
bookmarks-title = Zakładki
bookmarks-empty = Brak zakładek — naciśnij Ctrl+D w katalogu, aby go dodać.

## plugin
plugin-install-title = Zainstalować wtyczkę?
plugin-install-trust = Instaluj wyłącznie wtyczki z zaufanych źródeł.
plugin-install-warn-1 = Wtyczki to natywne programy. Zainstalowana wtyczka działa
plugin-install-warn-2 = z Twoimi uprawnieniami i może odczytać lub zmienić każdy plik,
plugin-install-warn-3 = do którego masz dostęp. zorvik nie sprawdza ani nie izoluje kodu wtyczek.
plugin-install-source = Źródło:
plugin-install-size = Rozmiar:
plugin-install-sha = SHA-256:
plugin-install-target = Instaluj w:
plugin-install-ack = Rozumiem ryzyko i ufam tej wtyczce.
plugin-install-confirm = Zainstaluj

## attr
attr-title = Atrybuty plików
attr-no-files = (nie zaznaczono plików)
attr-n-files = { $count ->
    [one] Zaznaczono { $count } plik:
    [few] Zaznaczono { $count } pliki:
   *[many] Zaznaczono { $count } plików:
    [other] Zaznaczono { $count } pliku:
}
attr-more = … i { $count } więcej
attr-octal = Ósemkowo:

## conflict
conflict-title = Element docelowy już istnieje
conflict-title-n = Element docelowy już istnieje  ({ $index } z { $total })
conflict-question = Pominąć ten element i kontynuować, czy go nadpisać?
conflict-hint = ← → przenosi fokus · Enter potwierdza · Esc anuluje
conflict-skip = Pomiń
conflict-skip-all = Pomiń wszystkie
conflict-overwrite = Nadpisz
conflict-overwrite-all = Nadpisz wszystkie

## connection
connection-title = Otwórz połączenie sieciowe
connection-save = Zapisz połączenie
connection-name = Nazwa połączenia
connection-name-placeholder = np. Serwer plików w pracy
connection-connect = Połącz

## network
network-title = Udziały sieciowe
network-empty = Brak zapisanych udziałów. Użyj „Połącz…”, aby dodać udział.
network-edit = Edytuj

## sync
sync-title = Synchronizuj katalogi
sync-compare-by = Porównuj według:
sync-mode-namesize = Nazwa + rozmiar
sync-mode-namesizetime = Nazwa + rozmiar + czas
sync-hint = Kliknij wiersz, aby zmienić kierunek:  →  ←  ·
sync-count = { $count ->
    [one] Zostanie skopiowany { $count } plik.
    [few] Zostaną skopiowane { $count } pliki.
   *[many] Zostanie skopiowanych { $count } plików.
    [other] Zostanie skopiowane { $count } pliku.
}
sync-confirm = Synchronizuj

## multirename
multirename-title = Wielokrotna zmiana nazw
multirename-name-help = Nazwa  [N]=rdzeń  [N4:]=od 4.  [N:4]=pierwsze 4  [N2:5]=zakres  [E]=rozszerzenie  [C]=licznik  [P]=katalog  [YMD] [YYYY] [YY] [MM] [DD] [HH] [mm] [SS]
multirename-ext = Rozszerzenie
multirename-counter-start = Początek licznika
multirename-step = Krok
multirename-digits = Cyfry
multirename-search = Szukaj (wyrażenie regularne)
multirename-replace = Zamień na
multirename-case = Wielkość liter:
multirename-case-none = Bez zmian
multirename-case-upper = WIELKIE
multirename-case-lower = małe
multirename-case-title-first = Pierwsza wielka
multirename-case-title-all = Każde Słowo Wielką
multirename-conflicts = { $count ->
    [one] { $count } konflikt — te wiersze zostaną pominięte.
    [few] { $count } konflikty — te wiersze zostaną pominięte.
   *[many] { $count } konfliktów — te wiersze zostaną pominięte.
    [other] { $count } konfliktu — te wiersze zostaną pominięte.
}
multirename-to-rename = { $count ->
    [one] { $count } plik do zmiany nazwy.
    [few] { $count } pliki do zmiany nazwy.
   *[many] { $count } plików do zmiany nazwy.
    [other] { $count } pliku do zmiany nazwy.
}
multirename-confirm = Zmień nazwy

## pack
pack-title = Spakuj pliki
pack-no-packer = Brak wtyczki pakującej, która potrafi tworzyć archiwa.
pack-summary-one = Pakowanie: { $name }
pack-summary-n = { $count ->
    [one] Pakowanie { $count } elementu
   *[many] Pakowanie { $count } elementów
    [other] Pakowanie { $count } elementu
}
pack-name = Nazwa
pack-name-placeholder = nazwa archiwum
pack-archive-type = Typ archiwum
pack-compression-level = Poziom kompresji
pack-encrypt = Szyfruj archiwum (ochrona hasłem)
pack-password = Hasło
pack-password-placeholder = wymagane
pack-reveal = Pokaż hasło
pack-confirm-password = Powtórz hasło
pack-confirm-password-placeholder = wpisz hasło ponownie
pack-passwords-mismatch = Hasła nie są zgodne.
pack-encrypt-names = Szyfruj także nazwy plików (ukrywa listę plików przed każdym, kto nie zna hasła)
pack-chunk-help = Podziel na woluminy (np. 100M; puste = jeden plik). Wpisz 4G, aby uzyskać maksimum FAT32 — to zarazem górna granica.
pack-chunk-placeholder = jeden wolumin
pack-confirm = Spakuj
pack-symlinks-title = Znaleziono dowiązania symboliczne
pack-symlinks-found = { $count ->
    [one] Zaznaczenie zawiera { $count } dowiązanie symboliczne.
    [few] Zaznaczenie zawiera { $count } dowiązania symboliczne.
   *[many] Zaznaczenie zawiera { $count } dowiązań symbolicznych.
    [other] Zaznaczenie zawiera { $count } dowiązania symbolicznego.
}
pack-symlinks-skipped = Jeśli będziesz kontynuować, dowiązania zostaną POMINIĘTE — nie trafią do archiwum. Żaden obsługiwany tu format archiwum nie potrafi zapisać dowiązania, a ich cele nie są kopiowane w ich miejsce.
pack-symlinks-and-more = … i { $count } więcej
pack-symlinks-continue = Spakuj bez dowiązań

## help
help-title = Skróty klawiszowe
help-close = Zamknij (Esc)
help-section-fkeys = Klawisze funkcyjne
help-section-nav = Nawigacja
help-section-tabs = Karty
help-section-selection = Zaznaczanie
help-section-tools = Narzędzia
help-cmd-help = Ta pomoc
help-cmd-rename = Zmień nazwę
help-cmd-view = Podgląd pliku
help-cmd-edit = Edycja pliku
help-cmd-copy = Kopiuj
help-cmd-move = Przenieś
help-cmd-mkdir = Utwórz katalog
help-cmd-delete = Usuń (do kosza)
help-cmd-delete-permanent = Usuń trwale
help-cmd-quit = Zakończ
help-cmd-cursor-up = Kursor w górę
help-cmd-cursor-down = Kursor w dół
help-cmd-cursor-pageup = Strona w górę
help-cmd-cursor-pagedown = Strona w dół
help-cmd-cursor-home = Pierwszy element
help-cmd-cursor-end = Ostatni element
help-cmd-enter = Otwórz katalog, archiwum lub plik
help-cmd-parent = Katalog nadrzędny
help-cmd-history-back = Wstecz w historii
help-cmd-history-forward = Naprzód w historii
help-cmd-switch-panels = Przełącz panele
help-cmd-open-other = Otwórz w drugim panelu
help-cmd-root = Przejdź do katalogu głównego
help-cmd-new-tab = Nowa karta
help-cmd-close-tab = Zamknij kartę
help-cmd-next-tab = Następna karta
help-cmd-prev-tab = Poprzednia karta
help-cmd-mark-toggle = Zaznacz lub odznacz element
help-cmd-mark-plus = Zaznacz według maski
help-cmd-mark-minus = Odznacz według maski
help-cmd-mark-invert = Odwróć zaznaczenie
help-cmd-mark-all = Zaznacz wszystko
help-cmd-unmark-all = Odznacz wszystko
help-cmd-calc-dir-sizes = Policz rozmiary katalogów
help-cmd-multirename = Wielokrotna zmiana nazw
help-cmd-pack = Spakuj do archiwum
help-cmd-switch-hidden = Pokaż lub ukryj pliki ukryte
help-cmd-filter = Ustaw filtr wyświetlania
help-cmd-search = Znajdź pliki
help-cmd-bookmark-add = Dodaj ten katalog do zakładek
help-cmd-bookmark-list = Pokaż zakładki
help-cmd-escape = Zamknij okno dialogowe lub wyczyść zaznaczenie
help-note-encrypted-label = (pyta o hasło)
help-note-encrypted = Wejście do zaszyfrowanego archiwum → okno hasła otwiera się samo

## settings
settings-title = Ustawienia
settings-reset-keybindings = Przywróć domyślne skróty klawiszowe
settings-cat-general = Ogólne
settings-cat-theme = Motyw
settings-cat-plugins = Wtyczki
settings-cat-editors = Edytory
settings-cat-keybindings = Skróty klawiszowe
settings-cat-misc = Różne
settings-language = Język
settings-language-desc = Zmienia język interfejsu. Zmiana działa od następnego uruchomienia.
settings-behaviour = Zachowanie
settings-auto-close = Zamykaj okno postępu automatycznie po zakończeniu zadania
settings-refresh-delay = Opóźnienie automatycznego odświeżania (sekundy)
settings-refresh-delay-desc = Najmniejsza liczba sekund między odświeżeniami panelu wywołanymi przez obserwatora systemu plików. Pierwsze zdarzenie zawsze odświeża od razu.
settings-size-jobs = Równoległe liczenie rozmiarów katalogów
settings-size-jobs-desc = Ile katalogów jest mierzonych jednocześnie podczas liczenia rozmiarów (Spacja na katalogu albo policzenie wszystkich katalogów). Co najmniej 1.
settings-size-format = Format rozmiarów danych
settings-size-format-desc = Określa, jak rozmiary plików i katalogów są pokazywane w całym programie (lista panelu, pasek stanu, kolejka zadań, instalacja wtyczek).
settings-size-decimals = Miejsca po przecinku
settings-size-unit-base = Podstawa jednostek
settings-size-unit-decimal = Dziesiętne (1000, kB/MB/GB/TB)
settings-size-unit-binary = Binarne (1024, iB/kiB/MiB/GiB/TiB)
settings-size-preview = Podgląd: {$example}
settings-terminal = Emulator terminala
settings-terminal-desc = Polecenie otwierające terminal w bieżącym katalogu (Linux). Pozostaw puste, aby wykryć automatycznie.
settings-theme = Motyw
settings-theme-desc = Systemowy podąża za jasnym lub ciemnym ustawieniem systemu. Zmiana dowolnego koloru poniżej przełącza na motyw własny.
settings-theme-system = Systemowy
settings-theme-light = Jasny
settings-theme-dark = Ciemny
settings-theme-custom = Własny
settings-custom-colors = Własne kolory
settings-custom-colors-desc = Kliknij próbkę, aby otworzyć wybór koloru.
settings-color-primary = Główny
settings-reset-colors = Przywróć domyślne ciemne kolory
settings-plugins = Wtyczki
settings-plugins-none = Nie znaleziono wtyczek.
settings-plugins-desc = Odznacz, aby wyłączyć znalezioną wtyczkę.
settings-plugins-trust = ⚠  Instaluj wyłącznie wtyczki z zaufanych źródeł. Wtyczka to natywny program działający z Twoimi uprawnieniami użytkownika.
settings-install = Zainstaluj wtyczkę…
settings-installing = Instalowanie…
settings-install-failed = Instalacja nie powiodła się: { $error }
settings-remove = Usuń
settings-editors = Edytory zewnętrzne
settings-editors-desc = Przypisz polecenia edytorów do typów MIME. Wygrywa pierwsze dopasowanie. Ścieżka pliku jest dopisywana automatycznie.
settings-editors-none = Nie skonfigurowano edytorów.
settings-editors-mime-placeholder = Wzorzec MIME  (np. text/*)
settings-editors-cmd-placeholder = Polecenie edytora  (np. code)
settings-add = Dodaj
settings-shortcuts = Skróty klawiszowe
settings-shortcuts-desc = Kliknij „Zmień”, a potem naciśnij nową kombinację klawiszy (Esc anuluje).
settings-capturing = naciśnij klawisz…  (Esc anuluje)
settings-rebind = Zmień
settings-performance = Wydajność
settings-log-level = Poziom dziennika
settings-log-level-desc = Najniższa ważność zdarzeń zapisywanych w codziennym dzienniku. Działa od następnego uruchomienia; zmienna środowiskowa ZORVIK_LOG, jeśli jest ustawiona, nadal ma pierwszeństwo.
settings-log-filters = Filtry dziennika
settings-quiet-toolkit-logs = Wycisz dziennik biblioteki interfejsu
settings-quiet-toolkit-logs-desc = Do dziennika trafiają tylko ostrzeżenia i błędy modułów biblioteki interfejsu, grafiki i systemu okien. Działa od następnego uruchomienia.
settings-startup = Uruchamianie
settings-single-instance = Tylko jedna instancja naraz
settings-single-instance-desc = Ponowne uruchomienie programu przenosi działające okno na wierzch zamiast otwierać drugie. Dotyczy tylko zainstalowanego programu (.app / AppImage); wersje deweloperskie zawsze pozwalają na wiele instancji.
settings-updates = Aktualizacje
settings-auto-check-updates = Sprawdzaj aktualizacje przy uruchomieniu
settings-auto-check-updates-desc = Co pewien czas przy uruchomieniu programu sprawdza serwer aktualizacji. Zawsze zapytamy, zanim cokolwiek zostanie pobrane lub zainstalowane.

## search
search-title = Znajdź pliki
search-under = w { $path }
search-mask-placeholder = maska plików (np. *.txt;*.md)
search-exclude-placeholder = wyklucz (np. node_modules;.git;*.log)
search-find-content = Szukaj tekstu w plikach
search-query-placeholder = tekst lub wzorzec…
search-mode-literal = Dosłownie
search-mode-regex = Wyrażenie regularne
search-mode-hex = Szesnastkowo
search-case = Uwzględniaj wielkość liter
search-word = Całe słowa
search-negative = Pliki, które NIE zawierają
search-status-idle = Wpisz maskę i naciśnij Enter, aby wyszukać.
search-status-running = { $count ->
    [one] Wyszukiwanie… (znaleziono { $count } wynik)
    [few] Wyszukiwanie… (znaleziono { $count } wyniki)
   *[many] Wyszukiwanie… (znaleziono { $count } wyników)
    [other] Wyszukiwanie… (znaleziono { $count } wyniku)
}
search-status-done = { $count ->
    [one] Znaleziono { $count } wynik.
    [few] Znaleziono { $count } wyniki.
   *[many] Znaleziono { $count } wyników.
    [other] Znaleziono { $count } wyniku.
}
search-status-cancelled = { $count ->
    [one] Anulowano. { $count } częściowy wynik.
    [few] Anulowano. { $count } częściowe wyniki.
   *[many] Anulowano. { $count } częściowych wyników.
    [other] Anulowano. { $count } częściowego wyniku.
}
search-status-error = Błąd: { $error }
search-stop = Zatrzymaj
search-preview = F3 Podgląd
search-edit = F4 Edycja
search-show-in-panel = Pokaż w panelu
search-search = Szukaj
search-failures = { $count ->
    [one] ⚠ Nie udało się sprawdzić { $count } pliku
   *[many] ⚠ Nie udało się sprawdzić { $count } plików
    [other] ⚠ Nie udało się sprawdzić { $count } pliku
}
search-view-log = Pokaż dziennik

## panel
panel-col-name = Nazwa
panel-col-ext = Rozsz.
panel-col-size = Rozmiar
panel-col-date = Data
panel-col-attrs = Atrybuty
panel-loading = Wczytywanie…
panel-error = Błąd: { $error }

## alert
alert-cannot-open-terminal = Nie można otworzyć terminala
alert-connection-failed = Połączenie nie powiodło się
alert-mkdir-failed = Nie można utworzyć folderu
alert-rename-failed = Nie udało się zmienić nazwy
alert-editor-launch-failed = Nie udało się uruchomić edytora
alert-editor-parse-body = Nie można przetworzyć polecenia edytora „{ $command }”
alert-editor-run-body = Nie można uruchomić „{ $command }”: { $error }
alert-files-not-modified = Nie udało się zmienić niektórych plików
alert-cannot-open-editing = Nie można otworzyć do edycji
alert-no-editor-body = Nie skonfigurowano edytora dla typu „{ $mime }”. Możesz go dodać w Ustawienia → Edytory zewnętrzne.
alert-no-connection-plugins = Brak wtyczek połączeń
alert-no-connection-plugins-body = Nie zainstalowano żadnej wtyczki obsługującej połączenia.
alert-no-packer-plugins = Brak wtyczek pakujących
alert-no-packer-plugins-body = Nie zainstalowano ani nie włączono żadnej wtyczki pakującej, która potrafi tworzyć archiwa.
alert-pack-failed = Pakowanie nie powiodło się
alert-pack-failed-body = Wtyczka pakująca „{ $packer }” nie jest już dostępna.
alert-view-failed = Nie udało się otworzyć podglądu
alert-view-stage-body = Nie można przygotować pliku do podglądu: { $error }
alert-view-manifest-body = Nie można przygotować opisu pliku dla podglądu: { $error }
alert-could-not-unlock = Nie udało się odblokować archiwum
alert-drive-mount-failed = Montowanie nie powiodło się
alert-drive-eject-failed = Wysuwanie nie powiodło się
alert-trash-denied = Kosz jest niedostępny
alert-trash-denied-body = Brak uprawnień do odczytu katalogów kosza.

## drive
drive-eject-tooltip = Wysuń
drive-trash-tooltip = Kosz
drive-mount-tooltip = Zamontuj

## tab
tab-trash = Kosz
tab-search = Wyniki wyszukiwania

## drawer
drawer-preparing = { $files ->
    [one] Przygotowywanie… { $files } plik, { $bytes }
    [few] Przygotowywanie… { $files } pliki, { $bytes }
   *[many] Przygotowywanie… { $files } plików, { $bytes }
    [other] Przygotowywanie… { $files } pliku, { $bytes }
}
drawer-done = Gotowe
drawer-cancelled = Anulowano
drawer-error = Błąd: { $error }
drawer-remove = Usuń
drawer-cancel-all = Anuluj wszystkie
job-done-with-errors = { $count ->
    [one] Gotowe, 1 błąd: { $errors }
    [few] Gotowe, { $count } błędy: { $errors }
   *[many] Gotowe, { $count } błędów: { $errors }
    [other] Gotowe, { $count } błędu: { $errors }
}
job-move-kept-with-errors = { $count ->
    [one] Przenoszenie niepełne, źródła zachowano: 1 błąd: { $errors }
    [few] Przenoszenie niepełne, źródła zachowano: { $count } błędy: { $errors }
   *[many] Przenoszenie niepełne, źródła zachowano: { $count } błędów: { $errors }
    [other] Przenoszenie niepełne, źródła zachowano: { $count } błędu: { $errors }
}
job-errors-more = … i { $count } więcej
job-no-space = Za mało wolnego miejsca w { $folder }: potrzeba { $needed }, wolne { $free }

## op
op-copy = Kopiowanie: { $name }
op-move = Przenoszenie: { $name }
op-delete = Usuwanie: { $name }
op-trash = Do kosza: { $name }
op-pack = Pakowanie: { $name }

## update
update-available-title = Dostępna aktualizacja
update-available-body = Dostępna jest wersja { $version }.
update-notes-heading = Informacje o wydaniu
update-download = Pobierz
update-later = Później
update-restart = Uruchom ponownie
update-retry = Ponów
update-close = Zamknij
update-downloading = Pobieranie…
update-ready = Aktualizacja pobrana. Uruchom program ponownie, aby ją zastosować.
update-failed = Aktualizacja nie powiodła się: { $error }
update-up-to-date-title = Brak aktualizacji
update-up-to-date-body = Używasz najnowszej wersji ({ $version }).
update-check-failed-title = Nie udało się sprawdzić aktualizacji
alert-task-failed = Zadanie w tle nie powiodło się
update-wait-for-jobs = Poczekaj, aż operacje na plikach się zakończą, i uruchom ponownie.
update-relaunch-failed = Aktualizacja została zastosowana, ale nie udało się automatycznie uruchomić programu ponownie. Uruchom go ręcznie.

# Settings page: refused values and the install confirmation without a digest
settings-value-refused = Nie zapisano: wpisz liczbę całkowitą nie mniejszą niż 1.
plugin-install-no-digest = Nie udało się odczytać pliku, więc jego SHA-256 jest nieznany; nie można go sprawdzić i nie zostanie zainstalowany.
# Pack and attributes dialogs: the existing-archive question and the input checks
pack-exists = { $name } już istnieje. Naciśnij Nadpisz, aby go zastąpić, albo Anuluj.
pack-overwrite = Nadpisz
pack-volume-invalid = To nie jest rozmiar: liczba całkowita, opcjonalnie z K, M lub G.
attr-octal-invalid = Bity ósemkowe: do czterech cyfr 0–7, najwyżej 7777. Bity pozostały bez zmian.

## connection warnings
connection-cleartext-warning = FTP przesyła nazwę użytkownika, hasło i wszystkie pliki bez szyfrowania: każdy w sieci może je odczytać.

## multi-rename outcome
alert-multirename-failed = Nie wszystkim plikom zmieniono nazwy
multirename-failed-line = { $from } → { $to }: { $error }
multirename-stranded-line = { $name } ma teraz nazwę { $now }

## synchronize: refusals
sync-side-left = Lewy
sync-side-right = Prawy
alert-sync-cannot-compare = Nie można porównać katalogów
alert-sync-loading-body = { $side } panel wciąż odczytuje { $path }. Spróbuj ponownie, gdy pokaże katalog.
alert-sync-unreadable-body = { $side } panel nie mógł odczytać { $path }: { $error }
alert-sync-panel-moved = Niczego nie zsynchronizowano
alert-sync-panel-moved-body = { $side } panel nie pokazuje już { $path }, porównanego katalogu. Otwórz synchronizację ponownie, aby porównać katalogi pokazywane teraz.
pack-destination = Zostanie zapisane w { $path }
status-items = { $count ->
    [one] { $count } element
    [few] { $count } elementy
   *[many] { $count } elementów
    [other] { $count } elementu
}
status-items-size = { $count ->
    [one] { $count } element ({ $size })
    [few] { $count } elementy ({ $size })
   *[many] { $count } elementów ({ $size })
    [other] { $count } elementu ({ $size })
}
status-marked = zaznaczono { $marked } z { $count } plików
status-marked-size = zaznaczono { $marked } z { $count } plików ({ $chosen } z { $size })
status-hidden = [ukryte]
status-filter = filtr: { $text }
status-find = szukaj: { $text }
status-listing-cut = lista ucięta na { $count } wpisach
status-unreadable = { $count ->
    [one] nie udało się odczytać 1 wiersza listy
   *[other] nie udało się odczytać { $count } wierszy listy
}
update-applied-relaunch-failed = Aktualizacja została zainstalowana, ale nie udało się automatycznie ponownie uruchomić aplikacji ({ $error }). Uruchom ją ponownie ręcznie.
update-not-applied = Aktualizacja nie została zainstalowana: { $error }. Nadal zainstalowana jest ta wersja.
terminal-launch-failed = Nie udało się uruchomić '{ $command }': { $error }
terminal-launch-failed-env = Nie udało się uruchomić '{ $command }' (z $TERMINAL): { $error }
terminal-not-found = Nie znaleziono emulatora terminala. Ustaw go w Ustawienia → Ogólne.
command-line-placeholder = polecenie powłoki…
drag-n-files = { $count ->
    [one] Przeciąganie { $count } pliku…
   *[other] Przeciąganie { $count } plików…
}
alert-not-supported = Nieobsługiwane
alert-terminal-local-only = Terminal można otworzyć tylko w lokalnym systemie plików.
alert-attributes-local-only = Atrybuty plików można zmieniać tylko w lokalnym systemie plików.
alert-pack-local-only = Pakować można tylko pliki lokalnego systemu plików.
connection-no-plugin = Nie zainstalowano wtyczki dla '{ $plugin }'.
settings-terminal-none = Nie znaleziono terminala — wpisz polecenie
settings-choose-plugin = Wybierz program wtyczki
command-cursorup = Kursor w górę
command-cursordown = Kursor w dół
command-pageup = Strona w górę
command-pagedown = Strona w dół
command-gotofirstfile = Pierwszy wpis
command-gotolastfile = Ostatni wpis
command-gotoparent = Katalog nadrzędny
command-gotoroot = Katalog główny
command-gotopreviouslocalhistory = Wstecz w historii
command-gotonextlocalhistory = Naprzód w historii
command-opendirectory = Otwórz
command-switchpanels = Przełącz panele
command-switchhidden = Pokaż ukryte pliki
command-rereadsource = Odśwież
command-openinotherpanel = Otwórz w drugim panelu
command-opennewtab = Nowa karta
command-closecurrenttab = Zamknij kartę
command-nexttab = Następna karta
command-prevtab = Poprzednia karta
command-filterset = Filtr
command-searchfor = Szukaj
command-gotofile = Przejdź do pliku
command-list = Podgląd pliku
command-edit = Edytuj plik
command-networkopenconnection = Połącz
command-networkbrowse = Przeglądaj sieć
command-syncdirs = Synchronizuj katalogi
command-addbookmark = Dodaj zakładkę
command-directoryhotlist = Zakładki
command-quickfindchar = Szybkie wyszukiwanie
command-escape = Anuluj
command-markplus = Zaznacz według maski
command-markinvert = Odwróć zaznaczenie
command-selectall = Zaznacz wszystko
command-clearall = Usuń zaznaczenie
command-spreadselection = Zaznacz grupę
command-shrinkselection = Odznacz grupę
command-selectcurrentextension = Zaznacz to rozszerzenie
command-unselectcurrentextension = Odznacz to rozszerzenie
command-countdircontent = Rozmiar katalogu
command-openterminal = Otwórz terminal
command-fileproperties = Atrybuty
command-renameonly = Zmień nazwę
command-multirenamefiles = Zmiana nazw wielu plików
command-copy = Kopiuj
command-renameormove = Przenieś
command-mkdir = Nowy katalog
command-delete = Usuń
command-deletetotrash = Przenieś do kosza
command-packfiles = Spakuj
command-copyfullnamestoclip = Kopiuj pełne nazwy
command-pastefromclipboard = Wklej
command-srcbyname = Sortuj według nazwy
command-srcbyext = Sortuj według rozszerzenia
command-srcbysize = Sortuj według rozmiaru
command-srcbydatetime = Sortuj według daty
command-configuration = Ustawienia
command-keyboardshortcuts = Skróty klawiszowe
command-about = O programie
command-checkforupdates = Sprawdź aktualizacje
command-exitapp = Zakończ
command-addtoselection = Zaznacz
command-calcdirsizes = Rozmiary katalogów
alert-copy-refused = Nie można skopiować
alert-move-refused = Nie można przenieść
alert-target-read-only = { $path } jest tylko do odczytu: nie można do niego niczego skopiować ani przenieść.
alert-onto-itself = { $path } nie może zostać skopiowany ani przeniesiony na samego siebie.
alert-mkdir-parent-missing = Katalog { $path } nie istnieje.
connection-no-keyring = brak dostępnego magazynu haseł
alert-password-not-saved = Hasło nie zostało zapisane
alert-password-not-saved-body = Połączenie zapisano bez hasła: { $error }. Hasło zostanie zapytane przy łączeniu.
path-bar-cannot-go = Nie można tam przejść
path-bar-other-server = Ten adres jest na innym serwerze. Otwórz go przez Połącz z serwerem.
path-bar-not-absolute = Wpisz całą ścieżkę, zaczynającą się od „/” lub „~”.
alert-tab-archive = Nie można ponownie otworzyć archiwum
alert-tab-archive-body = Karta w { $path } pokazuje zamiast tego katalog archiwum: { $error }
alert-tab-archive-no-plugin = nie można uruchomić jego wtyczki
alert-bookmark-unreachable = Nie można otworzyć zakładki
alert-bookmark-no-connection = Żadne zapisane połączenie nie prowadzi do { $location }. Zapisz połączenie ponownie, a potem otwórz zakładkę.
alert-editor-not-local = { $name } jest w archiwum lub na serwerze. Skopiuj go do katalogu lokalnego (F5), aby go tam edytować.
rename-old-target-kept = { $target } zawiera teraz przemianowany element, ale jego poprzedniej zawartości nie udało się usunąć i pozostała jako { $kept }: { $error }
