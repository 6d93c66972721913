package quenbry.bench;

import java.util.ArrayList;
import java.util.List;

/** The transports by name. This library's own are loaded by name only when they were compiled. */
final class Transports {
    private static final String[] OPTIONAL = {
        "quenbry.bench.QuenbryTransport$Message", "quenbry.bench.QuenbryTransport$Stream",
    };

    private Transports() {}

    static List<Transport> all() {
        List<Transport> all = new ArrayList<>();
        all.add(new UnixTransport());
        all.add(new TcpTransport());
        for (String className : OPTIONAL) {
            try {
                all.add((Transport) Class.forName(className).getDeclaredConstructor().newInstance());
            } catch (ReflectiveOperationException | LinkageError absent) {
                // Built without the library's jar: its rows are left out.
            }
        }
        return all;
    }

    static Transport byName(String name) {
        for (Transport t : all()) {
            if (t.name().equals(name)) {
                return t;
            }
        }
        throw new IllegalArgumentException("unknown transport " + name + "; known: " + names());
    }

    static String names() {
        StringBuilder names = new StringBuilder();
        for (Transport t : all()) {
            names.append(names.length() == 0 ? "" : ", ").append(t.name());
        }
        return names.toString();
    }
}
